// Usage figures of one SSE data line.
#include "server/sse_scan.hpp"

#include <boost/json/parse.hpp>

namespace talvorin {

SseLineInfo read_sse_line(std::string_view line) {
    SseLineInfo info;
    if (!line.starts_with("data:")) return info;
    std::string_view payload = line.substr(5);
    if (payload.starts_with(' ')) payload.remove_prefix(1);
    if (payload == "[DONE]") return info;
    // A payload that holds neither the word nor an escape cannot carry a "usage" key, so most
    // content chunks skip the JSON parse.
    if (payload.find("usage") == std::string_view::npos &&
        payload.find('\\') == std::string_view::npos) {
        return info;
    }
    boost::json::parse_options options;
    options.max_depth = 256;
    boost::system::error_code ec;
    auto v = boost::json::parse(payload, ec, {}, options);
    if (ec || !v.is_object()) return info;
    const auto* usage = v.get_object().if_contains("usage");
    if (!usage || !usage->is_object()) return info;
    const auto* choices = v.get_object().if_contains("choices");
    info.usage_chunk = choices && choices->is_array() && choices->get_array().empty();
    auto prompt = token_count(usage->get_object(), "prompt_tokens");
    auto completion = token_count(usage->get_object(), "completion_tokens");
    if (!prompt || !completion || (*prompt == 0 && *completion == 0)) return info;
    info.usage = TokenCounts{*prompt, *completion};
    return info;
}

}  // namespace talvorin
