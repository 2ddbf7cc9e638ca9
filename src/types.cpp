// The content helpers, and the edits a relay makes to a client's body.
#include "types.hpp"

#include <algorithm>
#include <cstring>
#include <fmt/format.h>

#include "json_out.hpp"

namespace talvorin {

std::string MessageContent::text_content() const {
    if (!is_parts) return text;
    std::string out;
    out.reserve(text_length());
    bool first = true;
    for (const auto& p : parts) {
        if (p.type != ContentPart::Type::Text) continue;
        if (!first) out += '\n';
        first = false;
        out += p.text;
    }
    return out;
}

std::size_t MessageContent::text_length() const {
    if (!is_parts) return text.size();
    std::size_t n = 0;
    bool first = true;
    for (const auto& p : parts) {
        if (p.type != ContentPart::Type::Text) continue;
        if (!first) ++n;
        first = false;
        n += p.text.size();
    }
    return n;
}

bool MessageContent::contains(std::string_view keyword) const {
    if (!is_parts) return text.find(keyword) != std::string::npos;
    return text_content().find(keyword) != std::string::npos;
}

bool changes_body(const ChatCompletionRequest& request, const BodyEdits& edits) {
    return edits.model || edits.messages || (edits.request_usage && !request.has_stream_options);
}

std::string edited_body(const ChatCompletionRequest& request, const BodyEdits& edits) {
    struct Splice {
        ByteRange range;
        std::string text;
    };
    std::vector<Splice> splices;
    if (edits.model) {
        std::string text;
        json::append_string(text, *edits.model);
        splices.push_back({request.model_value, std::move(text)});
    }
    if (edits.messages) {
        std::string text = "[";
        for (std::size_t i : *edits.messages) {
            if (text.size() > 1) text += ',';
            text += request.bytes(request.messages[i].element);
        }
        text += ']';
        splices.push_back({request.messages_value, std::move(text)});
    }
    if (edits.request_usage && !request.has_stream_options) {
        constexpr std::string_view kUsage = R"({"include_usage":true})";
        if (!request.stream_options_value.empty()) {
            splices.push_back({request.stream_options_value, std::string(kUsage)});  // was null
        } else {
            ByteRange at{request.object_end, request.object_end};
            splices.push_back({at, fmt::format(R"(,"stream_options":{})", kUsage)});
        }
    }
    std::sort(splices.begin(), splices.end(),
              [](const Splice& a, const Splice& b) { return a.range.begin < b.range.begin; });
    std::string out;
    std::size_t size = request.body.size();
    for (const auto& s : splices) size += s.text.size();
    out.reserve(size);
    std::size_t at = 0;
    for (const auto& s : splices) {
        out.append(request.body, at, s.range.begin - at);
        out += s.text;
        at = s.range.end;
    }
    out.append(request.body, at);
    return out;
}

std::expected<Usage, std::string> decode_usage(const boost::json::value& v) {
    const auto* obj = v.if_object();
    if (!obj) return std::unexpected("invalid type: expected struct Usage");
    Usage u;
    auto get = [&](std::string_view k) -> std::uint64_t {
        const auto* x = obj->if_contains(k);
        if (!x) return 0;
        if (x->is_uint64()) return x->get_uint64();
        if (x->is_int64() && x->get_int64() >= 0) return static_cast<std::uint64_t>(x->get_int64());
        return 0;
    };
    u.prompt_tokens = get("prompt_tokens");
    u.completion_tokens = get("completion_tokens");
    u.total_tokens = get("total_tokens");
    return u;
}

}  // namespace talvorin
