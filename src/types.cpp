// Encoding of the chat types and the content helpers.
#include "types.hpp"

#include <cstring>

#include "json_out.hpp"

namespace talvorin {

std::string_view role_name(MessageRole role) {
    switch (role) {
        case MessageRole::System: return "system";
        case MessageRole::User: return "user";
        case MessageRole::Assistant: return "assistant";
        case MessageRole::Tool: return "tool";
    }
    return "user";
}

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

namespace {

using json::append_string;

void key(std::string& out, std::string_view k, bool& first) {
    if (!first) out += ',';
    first = false;
    out += '"';
    out += k;  // named keys need no escaping
    out += "\":";
}

void encode_extra(std::string& out, const ExtraMap& extra, bool& first) {
    for (const auto& [k, v] : extra) {
        if (!first) out += ',';
        first = false;
        append_string(out, k);
        out += ':';
        json::append_sorted(out, v);
    }
}

void encode_content(std::string& out, const MessageContent& c) {
    if (!c.is_parts) {
        append_string(out, c.text);
        return;
    }
    out += '[';
    bool first_part = true;
    for (const auto& p : c.parts) {
        if (!first_part) out += ',';
        first_part = false;
        if (p.type == ContentPart::Type::Text) {
            out += R"({"type":"text","text":)";
            append_string(out, p.text);
        } else {
            out += R"({"type":"image_url","image_url":{"url":)";
            append_string(out, p.image_url.url);
            if (p.image_url.detail) {
                out += R"(,"detail":)";
                append_string(out, *p.image_url.detail);
            }
            out += '}';
        }
        out += '}';
    }
    out += ']';
}

void encode_tool_calls(std::string& out, const std::vector<ToolCall>& calls) {
    out += '[';
    bool first = true;
    for (const auto& c : calls) {
        if (!first) out += ',';
        first = false;
        out += R"({"id":)";
        append_string(out, c.id);
        out += R"(,"type":)";
        append_string(out, c.type);
        out += R"(,"function":{"name":)";
        append_string(out, c.function.name);
        out += R"(,"arguments":)";
        append_string(out, c.function.arguments);
        out += "}}";
    }
    out += ']';
}

void encode_tools(std::string& out, const std::vector<Tool>& tools) {
    out += '[';
    bool first = true;
    for (const auto& t : tools) {
        if (!first) out += ',';
        first = false;
        out += R"({"type":)";
        append_string(out, t.type);
        out += R"(,"function":{"name":)";
        append_string(out, t.function.name);
        out += R"(,"description":)";
        append_string(out, t.function.description);
        out += R"(,"parameters":)";
        json::append_sorted(out, t.function.parameters);
        out += "}}";
    }
    out += ']';
}

}  // namespace

void encode_to(std::string& out, const ChatMessage& m) {
    out += R"({"role":")";
    out += role_name(m.role);
    out += R"(","content":)";
    encode_content(out, m.content);
    bool first = false;
    if (m.name) {
        key(out, "name", first);
        append_string(out, *m.name);
    }
    if (m.tool_call_id) {
        key(out, "tool_call_id", first);
        append_string(out, *m.tool_call_id);
    }
    if (m.tool_calls) {
        key(out, "tool_calls", first);
        encode_tool_calls(out, *m.tool_calls);
    }
    encode_extra(out, m.extra, first);
    out += '}';
}

void encode_to(std::string& out, const ChatCompletionRequest& r) {
    out += R"({"model":)";
    append_string(out, r.model);
    out += R"(,"messages":[)";
    bool first_message = true;
    for (const auto& m : r.messages) {
        if (!first_message) out += ',';
        first_message = false;
        encode_to(out, m);
    }
    out += ']';
    bool first = false;
    if (r.temperature) {
        key(out, "temperature", first);
        json::append_f32(out, *r.temperature);
    }
    if (r.top_p) {
        key(out, "top_p", first);
        json::append_f32(out, *r.top_p);
    }
    if (r.max_tokens) {
        key(out, "max_tokens", first);
        json::append_u64(out, *r.max_tokens);
    }
    if (r.stream) {
        key(out, "stream", first);
        json::append_bool(out, *r.stream);
    }
    if (r.stream_options) {
        key(out, "stream_options", first);
        out += R"({"include_usage":)";
        json::append_bool(out, r.stream_options->include_usage);
        out += '}';
    }
    if (r.tools) {
        key(out, "tools", first);
        encode_tools(out, *r.tools);
    }
    if (r.tool_choice) {
        key(out, "tool_choice", first);
        if (auto* s = std::get_if<std::string>(&*r.tool_choice)) {
            append_string(out, *s);
        } else {
            const auto& o = std::get<ToolChoiceObject>(*r.tool_choice);
            out += R"({"type":)";
            append_string(out, o.type);
            out += R"(,"function":{"name":)";
            append_string(out, o.function.name);
            out += "}}";
        }
    }
    if (r.stop) {
        key(out, "stop", first);
        out += '[';
        bool first_stop = true;
        for (const auto& s : *r.stop) {
            if (!first_stop) out += ',';
            first_stop = false;
            append_string(out, s);
        }
        out += ']';
    }
    encode_extra(out, r.extra, first);
    out += '}';
}

std::string encode(const ChatCompletionRequest& request) {
    std::string out;
    out.reserve(4096);
    encode_to(out, request);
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
