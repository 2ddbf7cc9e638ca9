// Counting a request near the local budget with the local server's own tokenizer (llama.cpp's
// `/tokenize`): one call of what the server's template will read of the request — the system
// prompt, the tool definitions as JSON, each message's role, text, tool calls and results —
// plus a few tokens per message for the template's own markers. Any failure leaves the
// estimate in charge.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "server/app_state.hpp"
#include "types.hpp"

namespace talvorin {

// The template's markers around a message (its start, its role's end, its end) and the reply's
// opening, in tokens; a generous count, as the cut would rather keep too little.
inline constexpr std::uint64_t kTemplateTokensPerMessage = 8;
inline constexpr std::uint64_t kTemplateTokensFixed = 8;

// The body of the `/tokenize` call for `request`: {"content":…,"add_special":true}.
std::string tokenize_body(const ChatCompletionRequest& request);

// The number of tokens a `/tokenize` answer lists ({"tokens":[…]}, ids or pieces); none when
// the answer is not one.
std::optional<std::uint64_t> tokens_in_answer(std::string_view answer);

// The request's prompt tokens as the local server counts them; none when it could not
// (counted in the endpoint's figures either way, and what the server did is remembered for
// `llm.tokenizer: auto`).
boost::asio::awaitable<std::optional<std::uint64_t>> count_prompt_tokens(
    std::shared_ptr<const AppState> state, const ChatCompletionRequest& request);

// Whether the server's `/tokenize` counts tokens, asked with a one-letter text when discovery
// runs under `llm.tokenizer: server`; `reached`: it answered at all.
struct TokenizerProbe {
    bool reached = false;
    bool counts = false;
};
boost::asio::awaitable<TokenizerProbe> tokenizer_answers(net::HttpClient& client,
                                                         const Config& config,
                                                         net::RequestLimits limits);

}  // namespace talvorin
