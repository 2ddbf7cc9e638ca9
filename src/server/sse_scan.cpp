// Usage figures of one SSE data line.
#include "server/sse_scan.hpp"

#include <boost/json/parse.hpp>

namespace talvorin {

namespace {

std::optional<std::uint64_t> non_negative(const boost::json::object& o, std::string_view key) {
    const auto* v = o.if_contains(key);
    if (!v) return std::nullopt;
    if (v->is_uint64()) return v->get_uint64();
    if (v->is_int64() && v->get_int64() >= 0) return static_cast<std::uint64_t>(v->get_int64());
    return std::nullopt;
}

}  // namespace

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
    auto prompt = non_negative(usage->get_object(), "prompt_tokens");
    auto completion = non_negative(usage->get_object(), "completion_tokens");
    if (!prompt || !completion || (*prompt == 0 && *completion == 0)) return info;
    info.usage = TokenCounts{*prompt, *completion};
    return info;
}

}  // namespace talvorin
