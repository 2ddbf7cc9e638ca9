// Building the pipeline: the local model client first, its failure stops the build.
#include "pipeline.hpp"

namespace talvorin {

std::expected<Pipeline, Error> Pipeline::create(
    Config config, const std::vector<boost::asio::io_context*>& contexts) {
    auto llm = LlmClient::create(config.llm, contexts);
    if (!llm) return std::unexpected(std::move(llm.error()));
    IntentClassifier classifier(std::move(*llm), config.routing);
    return Pipeline(std::move(config), std::move(classifier));
}

}  // namespace talvorin
