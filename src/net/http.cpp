// Helpers over the protocol-neutral HTTP values.
#include "net/http.hpp"

#include <atomic>

#include "ascii.hpp"

namespace talvorin::net {

namespace {
// Keeps process-wide counts of client connections, requests and cancellations, builds small
// in-memory replies and maps status codes to reason phrases. Connections and requests are counted
// by guard objects: construction adds one and destruction subtracts it, so an early return or an
// unwound coroutine still balances the count. The connection guards also share a peak, from which
// the destructor decides when to ask for a memory trim. The atomics are relaxed because each
// stands alone as a number or flag and publishes no other data.
std::atomic<std::uint64_t> g_cancelled{0};
}  // namespace

namespace {
std::atomic<std::uint64_t> in_flight{0};
// Goes from false to true once; nothing sets it back.
std::atomic<bool> stopping{false};
std::atomic<std::uint64_t> open_connections{0};
// The most connections open since memory was last trimmed for them.
std::atomic<std::uint64_t> open_peak{0};
// A crowd of at least this many that has halved asks for a trim.
constexpr std::uint64_t kCrowd = 64;
}  // namespace

std::uint64_t open_client_connections() {
    return open_connections.load(std::memory_order_relaxed);
}

OpenConnection::OpenConnection() {
    // fetch_add returns the count before the addition, so one is added to include this connection.
    auto open = open_connections.fetch_add(1, std::memory_order_relaxed) + 1;
    auto peak = open_peak.load(std::memory_order_relaxed);
    // Raises the peak to at least this count. A failed exchange reloads `peak`, so the loop ends
    // once this value is stored or another thread has recorded one as high.
    while (open > peak && !open_peak.compare_exchange_weak(peak, open, std::memory_order_relaxed)) {
    }
}

// Lowers the peak as it trims, so one shrinking crowd asks again only after halving again: from a
// peak of 200 it trims at 100 and at 50, then stops, as 50 is under kCrowd.
OpenConnection::~OpenConnection() {
    auto open = open_connections.fetch_sub(1, std::memory_order_relaxed) - 1;
    auto peak = open_peak.load(std::memory_order_relaxed);
    // Connections hold memory beyond the budget's (buffers, HTTP/2 state): when a crowd goes,
    // the allocator is asked to give it back.
    if (peak >= kCrowd && open * 2 <= peak &&
        open_peak.compare_exchange_strong(peak, open, std::memory_order_relaxed)) {
        // When destructors race on the same peak, the first exchange wins and asks; the others
        // find the value changed and skip it.
        request_trim();
    }
}

void start_draining() {
    stopping.store(true, std::memory_order_relaxed);
}

// The HTTP/1.1 session asks after its handler returns, so a request already being handled when
// draining starts still ends its connection.
bool draining() {
    return stopping.load(std::memory_order_relaxed);
}

std::uint64_t requests_in_flight() {
    return in_flight.load(std::memory_order_relaxed);
}

// The HTTP/1.1 session makes one before reading each request, so a request still arriving is
// counted too.
InFlight::InFlight() {
    in_flight.fetch_add(1, std::memory_order_relaxed);
}

// In that session this runs before the closing linger, which therefore does not hold up the count.
InFlight::~InFlight() {
    in_flight.fetch_sub(1, std::memory_order_relaxed);
}

std::uint64_t cancelled_requests() {
    return g_cancelled.load(std::memory_order_relaxed);
}

// Adds one per call with no check for repeats, so a caller must report each request once.
void count_cancelled_request() {
    g_cancelled.fetch_add(1, std::memory_order_relaxed);
}

// The content type is copied, so its view need only last for the call. No stream is set: the body
// is sent from memory.
Response Response::text(int status, std::string body, std::string_view content_type) {
    Response r;
    r.status = status;
    r.headers.push_back({"content-type", std::string(content_type)});
    r.body = std::move(body);
    return r;
}

Response busy_response() {
    Response r = Response::text(
        503,
        R"({"error":{"code":"overloaded","message":"Too many request bodies are being received; retry shortly"}})",
        "application/json");
    // In seconds.
    r.headers.push_back({"retry-after", "1"});
    return r;
}

// The status is sent as given; only the text depends on it, and anything but 431 or 408 reads as
// malformed.
Response head_error_response(int status) {
    std::string_view text = status == 431   ? "Request header fields too large"
                            : status == 408 ? "Request body too slow in coming"
                                            : "Malformed request";
    return Response::text(status, std::string(text), "text/plain; charset=utf-8");
}

// The views point to string literals, so they stay valid for the whole run.
std::string_view reason_phrase(int status) {
    switch (status) {
        case 100: return "Continue";
        case 101: return "Switching Protocols";
        case 200: return "OK";
        case 201: return "Created";
        case 202: return "Accepted";
        case 203: return "Non Authoritative Information";
        case 204: return "No Content";
        case 205: return "Reset Content";
        case 206: return "Partial Content";
        case 300: return "Multiple Choices";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 304: return "Not Modified";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 402: return "Payment Required";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 406: return "Not Acceptable";
        case 407: return "Proxy Authentication Required";
        case 408: return "Request Timeout";
        case 409: return "Conflict";
        case 410: return "Gone";
        case 411: return "Length Required";
        case 412: return "Precondition Failed";
        case 413: return "Payload Too Large";
        case 414: return "URI Too Long";
        case 415: return "Unsupported Media Type";
        case 416: return "Range Not Satisfiable";
        case 417: return "Expectation Failed";
        case 418: return "I'm a teapot";
        case 421: return "Misdirected Request";
        case 422: return "Unprocessable Entity";
        case 423: return "Locked";
        case 424: return "Failed Dependency";
        case 425: return "Too Early";
        case 426: return "Upgrade Required";
        case 428: return "Precondition Required";
        case 429: return "Too Many Requests";
        case 431: return "Request Header Fields Too Large";
        case 451: return "Unavailable For Legal Reasons";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        case 505: return "HTTP Version Not Supported";
        case 506: return "Variant Also Negotiates";
        case 507: return "Insufficient Storage";
        case 508: return "Loop Detected";
        case 510: return "Not Extended";
        case 511: return "Network Authentication Required";
        // Not registered, but what model providers and the networks in front of them send.
        case 499: return "Client Closed Request";
        case 520: return "Web Server Returned an Unknown Error";
        case 521: return "Web Server Is Down";
        case 522: return "Connection Timed Out";
        case 523: return "Origin Is Unreachable";
        case 524: return "A Timeout Occurred";
        case 529: return "Site Overloaded";
        // Never empty, even for a code outside the table such as 299.
        default: return "<unknown status code>";
    }
}

}  // namespace talvorin::net
