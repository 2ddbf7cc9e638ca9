// The pipeline objects built from the configuration at start-up: the intent classifier with
// its local model client, and the image, tool and compression settings. None of them is
// consulted on requests (routing reads the configuration the request was planned with), so
// they are built once, from the configuration the process started with, and not again on
// reload.
#pragma once

#include <memory>

#include "config.hpp"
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
    Pipeline(const Config& config, std::shared_ptr<net::HttpClient> client)
        : classifier_(LlmClient(config.llm, std::move(client)), config.routing),
          image_(config.image_pipeline),
          tools_(config.tool_execution),
          compression_(config.text_compression) {}

    const IntentClassifier& classifier() const { return classifier_; }

private:
    IntentClassifier classifier_;
    ImagePipelineConfig image_;
    ToolExecutionConfig tools_;
    TextCompressionConfig compression_;
};

}  // namespace talvorin
