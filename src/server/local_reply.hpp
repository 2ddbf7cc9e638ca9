// What a local model server's reply says before any of it reaches the client: whether its
// event stream opens with content or with an error (llama.cpp's server refuses a stream
// inside a 200 with an `error:` line, later builds and other servers with a `data:` event
// holding an "error" member), and the server's own message in an error body.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "server/local_endpoint.hpp"

namespace talvorin {

struct StreamOpening {
    enum class Kind {
        NeedMore,  // no whole event yet
        Content,   // the first event is not an error: the stream may flow
        Error,     // the stream opens with an error event
        Empty,     // the body ended without any event
    };
    Kind kind = Kind::NeedMore;
    std::string message;  // the server's words for an error
};

// Held bytes larger than this without a whole event are relayed as content.
inline constexpr std::size_t kOpeningLimit = 64 * 1024;

// Looks at the first event of a stream's first `bytes`; `ended` when the body ended there.
// Comments and events that carry no data (a lone `event:` or `retry:`) are passed over.
StreamOpening read_opening(std::string_view bytes, bool ended);

// The message of an error body or event (`{"error":{"message":…}}`, `{"error":"…"}`,
// `{"message":…}`, `{"detail":…}`), else the text itself; invalid UTF-8 replaced.
std::string server_message(std::string_view body);

// Why a local error reply sends a fast-route request remote, and the detail its failure line
// gives: the status and the server's own words, cut to a log line's length.
struct LocalRefusal {
    FallbackReason reason = FallbackReason::LocalStatus;  // ContextOverflow when about the context
    std::string detail;
};
LocalRefusal local_refusal(int status, std::string_view body);
// The one rule both relays ask of a local reply: none for a 2xx, else why it failed.
std::optional<LocalRefusal> classify_local_reply(int status, std::string_view body);
// The same for a stream that opened with an error event.
LocalRefusal event_refusal(std::string_view message);

}  // namespace talvorin
