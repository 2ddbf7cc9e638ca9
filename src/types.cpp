// The content helpers, and the edits a relay makes to a client's body.
#include "types.hpp"

#include <fmt/format.h>
#include <algorithm>
#include <cstring>

#include "json_out.hpp"
#include "usage.hpp"

namespace talvorin {

// Flattens message content to text for measuring and keyword search, and builds the body to relay
// by splicing new bytes in at the offsets recorded in the request. edited_body turns the edits
// into splices, orders them and copies the bytes between them; take_edited_body makes a usage-only
// edit on the moved body. The recorded ranges must still describe the body and must not overlap.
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

// Has to count just what text_content writes, which reserves by it: text parts of 2 and 3 bytes
// give 2 + 1 + 3 = 6, whatever other parts stand between them.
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
    // Joining first lets a keyword that holds a line feed match across two parts.
    return text_content().find(keyword) != std::string::npos;
}

namespace {

struct Splice {
    ByteRange range;
    std::string text;
};

// Asking for usage: a null `stream_options` is replaced, an absent one added at the end.
Splice usage_splice(const ChatCompletionRequest& request) {
    constexpr std::string_view kUsage = R"({"include_usage":true})";
    if (!request.stream_options_value.empty()) {
        return {request.stream_options_value, std::string(kUsage)};
    }
    // The empty range makes this an insertion just before the closing brace; the leading comma
    // relies on the object already having a member.
    return {{request.object_end, request.object_end},
            fmt::format(R"(,"stream_options":{})", kUsage)};
}

bool adds_usage(const ChatCompletionRequest& request, const BodyEdits& edits) {
    return edits.request_usage && !request.has_stream_options;
}

}  // namespace

std::string take_edited_body(ChatCompletionRequest& request, const BodyEdits& edits) {
    if (edits.model || edits.messages) return edited_body(request, edits);
    std::string body = std::move(request.body);
    // The splice is made from offsets and flags alone, so it can still be built after the body has
    // been moved out.
    if (adds_usage(request, edits)) {
        auto [range, text] = usage_splice(request);
        body.replace(range.begin, range.size(), text);
    }
    return body;
}

std::string edited_body(const ChatCompletionRequest& request, const BodyEdits& edits) {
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
    if (adds_usage(request, edits)) splices.push_back(usage_splice(request));
    // JSON members come in any order, and the copy below only moves forward.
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

}  // namespace talvorin
