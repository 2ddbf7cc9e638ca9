// Reading a local stream's first event and a local error's message.
#include "server/local_reply.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <optional>

#include <fmt/format.h>

#include "logging.hpp"
#include "net/http.hpp"
#include "utf8.hpp"

namespace talvorin {

namespace {

namespace bj = boost::json;

// A JSON object, when `text` is one.
std::optional<bj::object> as_object(std::string_view text) {
    // Only text whose first byte is an opening brace reaches the parser, so plain text, arrays and
    // a body with leading whitespace all count as not being an object.
    if (text.empty() || text.front() != '{') return std::nullopt;
    boost::system::error_code ec;
    bj::parse_options options;
    // Boost.JSON stops at a depth of 32 by default. Nesting beyond 256 is reported through `ec`
    // and yields no object, not an exception.
    options.max_depth = 256;
    bj::value v = bj::parse(text, ec, {}, options);
    if (ec || !v.is_object()) return std::nullopt;
    return std::move(v.as_object());
}

std::optional<std::string> string_member(const bj::object& o, std::string_view key) {
    const bj::value* v = o.if_contains(key);
    if (!v || !v->is_string()) return std::nullopt;
    return std::string(v->as_string());
}

// A data payload that is an error report, as the servers and providers send them.
bool error_payload(std::string_view data) {
    // The presence of an "error" member decides, whatever its value; otherwise a "type" equal to
    // "error" does.
    auto o = as_object(data);
    if (!o) return false;
    if (o->contains("error")) return true;
    auto type = string_member(*o, "type");
    return type && *type == "error";
}

struct Event {
    std::string data;
    std::string error;
    bool has_data = false;
    bool has_error = false;
    bool named_error = false;  // `event: error`
};

// Applies one field line to the event being read.
void take_field(Event& e, std::string_view line) {
    // A line without a colon is all name with an empty value: `substr(0, npos)` takes the whole
    // line.
    auto colon = line.find(':');
    std::string_view name = line.substr(0, colon);
    std::string_view value = colon == std::string_view::npos ? "" : line.substr(colon + 1);
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    if (name == "data") {
        // The flag, not the text, says whether a line came before, so an empty `data:` followed by
        // `data: x` gives "\nx".
        if (e.has_data) e.data += '\n';
        e.data += value;
        e.has_data = true;
    } else if (name == "error") {
        if (e.has_error) e.error += '\n';
        e.error += value;
        e.has_error = true;
    } else if (name == "event") {
        e.named_error = value == "error";
    }
}

// The verdict on a whole event; NeedMore when it carries nothing to decide by.
StreamOpening judge(const Event& e) {
    // An `error:` line wins over any data in the same event. An `event: error` with no data
    // decides nothing and is passed over.
    if (e.has_error) return {StreamOpening::Kind::Error, server_message(e.error)};
    if (!e.has_data) return {};
    if (e.named_error || error_payload(e.data)) {
        return {StreamOpening::Kind::Error, server_message(e.data)};
    }
    return {StreamOpening::Kind::Content, {}};
}

}  // namespace

StreamOpening read_opening(std::string_view bytes, bool ended) {
    // Nothing is kept between calls, so the caller passes the stream from its first byte each time
    // and the scan starts again.
    Event event;
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        auto nl = bytes.find('\n', pos);
        if (nl == std::string_view::npos) break;  // a line still arriving
        std::string_view line = bytes.substr(pos, nl - pos);
        pos = nl + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty()) {
            if (auto verdict = judge(event); verdict.kind != StreamOpening::Kind::NeedMore) {
                return verdict;
            }
            // A passed-over event must not leave its `event: error` behind to colour the next one.
            event = Event{};
            continue;
        }
        if (line.front() != ':') take_field(event, line);
    }
    if (!ended) {
        // Exactly 65536 held bytes still wait; one more lets them flow as content.
        if (bytes.size() > kOpeningLimit) return {StreamOpening::Kind::Content, {}};
        return {};
    }
    // The body ended: what arrived of a last event (or a body that is no stream) decides.
    if (pos < bytes.size()) take_field(event, bytes.substr(pos));
    if (auto verdict = judge(event); verdict.kind != StreamOpening::Kind::NeedMore) return verdict;
    // Only whitespace makes a body empty. Other text that formed no data event goes on as content.
    if (bytes.find_first_not_of(" \t\r\n") == std::string_view::npos) {
        return {StreamOpening::Kind::Empty, {}};
    }
    return {StreamOpening::Kind::Content, {}};
}

// Looks for an "error" string, then the "message" inside an "error" object, then a top-level
// "message" or "detail". An "error" object without a string message falls through to the later
// steps, and in the end to the whole text.
std::string server_message(std::string_view body) {
    if (auto o = as_object(body)) {
        if (const bj::value* error = o->if_contains("error")) {
            if (error->is_string()) return std::string(error->as_string());
            if (error->is_object()) {
                if (auto m = string_member(error->as_object(), "message")) return *m;
            }
        }
        for (std::string_view key : {"message", "detail"}) {
            if (auto m = string_member(*o, key)) return *m;
        }
    }
    std::string_view text = body;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
    return utf8::lossy(text);
}

namespace {

// Plain, case-sensitive substring tests: "exceed" also matches "exceeds" and "exceeded".
bool about_the_context(std::string_view text) {
    return text.find("exceed") != std::string_view::npos ||
           text.find("context") != std::string_view::npos;
}

}  // namespace

LocalRefusal local_refusal(int status, std::string_view body) {
    std::string message = server_message(body);
    LocalRefusal r;
    // A 400 or a 500 (some builds) about the context is the prompt being too long.
    if ((status == 400 || status >= 500) && about_the_context(body)) {
        // The test reads the raw body and not the extracted message, so a telling word in another
        // member, such as an error type, counts too. Any other refusal keeps the default reason,
        // `LocalStatus`.
        r.reason = FallbackReason::ContextOverflow;
    }
    r.detail = fmt::format("{} {}", status, net::reason_phrase(status));
    if (!message.empty()) r.detail += ": " + logging::clip(message, 512);
    return r;
}

std::optional<LocalRefusal> classify_local_reply(int status, std::string_view body) {
    if (net::success(status)) return std::nullopt;
    return local_refusal(status, body);
}

// There is no status to go by here, so the words alone choose the reason.
LocalRefusal event_refusal(std::string_view message) {
    LocalRefusal r;
    if (about_the_context(message)) r.reason = FallbackReason::ContextOverflow;
    r.detail = "error event";
    if (!message.empty()) r.detail += ": " + logging::clip(message, 512);
    return r;
}

}  // namespace talvorin
