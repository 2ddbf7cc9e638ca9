// The local model client held by the pipeline: the `llm` settings and the proxy's one
// outgoing client. It exists for the pipeline's shape and is never consulted on requests: the
// relays call the local server themselves with each request's limits. Built once, at start-up.
#pragma once

#include <memory>

#include "config.hpp"
#include "net/http_client.hpp"

namespace talvorin {

class LlmClient {
public:
    LlmClient(LlmConfig config, std::shared_ptr<net::HttpClient> client)
        : config_(std::move(config)), client_(std::move(client)) {}
    const LlmConfig& config() const { return config_; }

private:
    LlmConfig config_;
    std::shared_ptr<net::HttpClient> client_;
};

}  // namespace talvorin
