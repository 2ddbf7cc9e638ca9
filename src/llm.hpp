// The local model client held by the pipeline: the `llm` settings and an HTTP client of its
// own whose overall time limit is `llm.timeout_secs`.
#pragma once

#include <expected>
#include <memory>

#include "config.hpp"
#include "error.hpp"
#include "net/http_client.hpp"

namespace talvorin {

class LlmClient {
public:
    static std::expected<LlmClient, Error> create(
        LlmConfig config, const std::vector<boost::asio::io_context*>& contexts);
    const LlmConfig& config() const { return config_; }

private:
    LlmClient(LlmConfig config, std::shared_ptr<net::HttpClient> client)
        : config_(std::move(config)), client_(std::move(client)) {}
    LlmConfig config_;
    std::shared_ptr<net::HttpClient> client_;
};

}  // namespace talvorin
