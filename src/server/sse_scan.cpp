// Usage figures of one SSE data line.
#include "server/sse_scan.hpp"

#include <boost/json/parse.hpp>

namespace talvorin {

// Turns one server-sent-event line into token counts along two routes that begin alike: the
// "data:" prefix and one optional space come off, payloads that cannot hold usage are skipped, and
// the rest is parsed as JSON. The stateless route reads a top-level usage object and also reports
// whether the chunk is a usage-only one. The reader uses it for Chat and Completions; for Messages
// and Responses it goes by the event's type and keeps the running pair in seen_, so lines must
// arrive in stream order. Malformed JSON yields an empty result, not an error.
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
    // Boost.JSON allows 32 nested levels by default; a deeper chunk would come back as a parse
    // error and its usage would go uncounted.
    options.max_depth = 256;
    boost::system::error_code ec;
    auto v = boost::json::parse(payload, ec, {}, options);
    if (ec || !v.is_object()) return info;
    const auto* usage = v.get_object().if_contains("usage");
    if (!usage || !usage->is_object()) return info;
    const auto* choices = v.get_object().if_contains("choices");
    // Set before the figures are checked, so a report with an empty choices list and counts of 0
    // and 0 is still flagged as a usage chunk although info.usage stays empty.
    info.usage_chunk = choices && choices->is_array() && choices->get_array().empty();
    auto prompt = token_count(usage->get_object(), "prompt_tokens");
    auto completion = token_count(usage->get_object(), "completion_tokens");
    if (!prompt || !completion || (*prompt == 0 && *completion == 0)) return info;
    info.usage = TokenCounts{*prompt, *completion};
    return info;
}

namespace {

// Null covers both an absent key and a value of another type, so lookups can be chained with one
// test. The pointer aims into o and is valid only while the parsed document lives.
const boost::json::object* object_at(const boost::json::object& o, std::string_view key) {
    const auto* v = o.if_contains(key);
    return v && v->is_object() ? &v->get_object() : nullptr;
}

}  // namespace

std::optional<TokenCounts> SseUsageReader::read(std::string_view line) {
    if (protocol_ == Protocol::Chat || protocol_ == Protocol::Completions) {
        return usage_from_sse_line(line);
    }
    if (!line.starts_with("data:")) return std::nullopt;
    std::string_view payload = line.substr(5);
    if (payload.starts_with(' ')) payload.remove_prefix(1);
    if (payload.find("usage") == std::string_view::npos &&
        payload.find('\\') == std::string_view::npos) {
        return std::nullopt;
    }
    boost::json::parse_options options;
    options.max_depth = 256;
    boost::system::error_code ec;
    auto v = boost::json::parse(payload, ec, {}, options);
    if (ec || !v.is_object()) return std::nullopt;
    const auto& event = v.get_object();
    const auto* type = event.if_contains("type");
    if (!type || !type->is_string()) return std::nullopt;
    std::string_view kind = type->get_string();
    auto count = [](const boost::json::object& u, std::string_view key) {
        return token_count(u, key).value_or(0);
    };
    if (protocol_ == Protocol::Messages && kind == "message_start") {
        const auto* message = object_at(event, "message");
        const auto* usage = message ? object_at(*message, "usage") : nullptr;
        if (!usage) return std::nullopt;
        // The whole pair is replaced. With 10 input, 5 cache-creation and 100 cache-read tokens
        // the first figure becomes 115; a count that is absent adds 0.
        seen_ = {count(*usage, "input_tokens") + count(*usage, "cache_creation_input_tokens") +
                     count(*usage, "cache_read_input_tokens"),
                 count(*usage, "output_tokens")};
        return seen_;
    }
    if (protocol_ == Protocol::Messages && kind == "message_delta") {
        const auto* usage = object_at(event, "usage");
        // A delta without an output count leaves seen_ alone; going on would write 0 over the
        // figure already held.
        if (!usage || !token_count(*usage, "output_tokens")) return std::nullopt;
        // Only the output half changes, as the input came with message_start: {115, 1} followed by
        // a delta of 42 gives {115, 42}.
        seen_.second = count(*usage, "output_tokens");
        return seen_;
    }
    if (protocol_ == Protocol::Responses && kind == "response.completed") {
        const auto* response = object_at(event, "response");
        const auto* usage = response ? object_at(*response, "usage") : nullptr;
        if (!usage) return std::nullopt;
        seen_ = {count(*usage, "input_tokens"), count(*usage, "output_tokens")};
        return seen_;
    }
    return std::nullopt;
}

}  // namespace talvorin
