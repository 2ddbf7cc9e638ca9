// Construction of the local model client.
#include "llm.hpp"

namespace talvorin {

// Builds the HTTP client from the configured timeout first, so a failed setup returns a
// configuration error and an LlmClient always holds a client.
std::expected<LlmClient, Error> LlmClient::create(
    LlmConfig config, const std::vector<boost::asio::io_context*>& contexts) {
    net::ClientOptions options;
    options.timeout_secs = config.timeout_secs;
    auto client = net::HttpClient::create(contexts, options);
    if (!client) return std::unexpected(Error(ConfigError::validation(client.error())));
    return LlmClient(std::move(config), std::move(*client));
}

}  // namespace talvorin
