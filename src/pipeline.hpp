// The pipeline objects built from the configuration at start-up.
#pragma once

#include <expected>

#include "config.hpp"
#include "error.hpp"
#include "llm.hpp"

namespace talvorin {

class IntentClassifier {
public:
    IntentClassifier(LlmClient llm, RoutingConfig routing)
        : llm_(std::move(llm)), routing_(std::move(routing)) {}
    const RoutingConfig& routing() const { return routing_; }
    const LlmClient& llm() const { return llm_; }

private:
    LlmClient llm_;
    // A copy of the configuration's routing part: create passes config.routing by value before it
    // moves the whole Config into the Pipeline.
    RoutingConfig routing_;
};

class Pipeline {
public:
    static std::expected<Pipeline, Error> create(
        Config config, const std::vector<boost::asio::io_context*>& contexts);

    const Config& config() const { return config_; }
    const IntentClassifier& classifier() const { return classifier_; }

private:
    // The parameter has been moved from by the time the last three members are built, so they read
    // config_ instead. Members are initialised in declaration order, so config_ must stay declared
    // ahead of image_, tools_ and compression_.
    Pipeline(Config config, IntentClassifier classifier)
        : config_(std::move(config)),
          classifier_(std::move(classifier)),
          image_(config_.image_pipeline),
          tools_(config_.tool_execution),
          compression_(config_.text_compression) {}

    Config config_;
    IntentClassifier classifier_;
    ImagePipelineConfig image_;
    ToolExecutionConfig tools_;
    TextCompressionConfig compression_;
};

}  // namespace talvorin
