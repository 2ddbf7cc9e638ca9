// HTTP/1.1 request intake: the head is parsed straight into the Request the handler gets,
// checked for framing a front-end could read differently, and its body is read under the
// pace and budget limits.
#include "net/h1_request.hpp"

#include <boost/asio/read.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cstdint>
#include <tuple>

#include "ascii.hpp"
#include "net/coro.hpp"
#include "net/h1_framing.hpp"
#include "net/h1_head.hpp"

namespace talvorin::net {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

// A body read ahead of what has arrived is reserved; the window grows with the body, so a
// trickle reserves little and a fast body is read in large reads.
constexpr std::size_t kReadWindow = 64 * 1024;

class RequestParser final : public http::basic_parser<true> {
public:
    Request req;
    unsigned version = 11;
    bool expects_continue = false;  // the first Expect asks for "100-continue"
    FramingFault framing = FramingFault::None;

private:
    using View = beast::string_view;
    bool saw_expect_ = false;

    void on_request_impl(http::verb, View method, View target, int v, beast::error_code&) override {
        req.method.assign(method.data(), method.size());
        req.target.assign(target.data(), target.size());
        req.headers.reserve(8);
        version = static_cast<unsigned>(v);
    }
    void on_response_impl(int, View, int, beast::error_code&) override {}
    void on_field_impl(http::field f, View name, View value, beast::error_code&) override {
        if (f == http::field::expect && !std::exchange(saw_expect_, true))
            expects_continue = beast::iequals(value, "100-continue");
        req.headers.push_back({ascii::lower(std::string_view(name.data(), name.size())),
                               std::string(value.data(), value.size())});
    }
    void on_header_impl(beast::error_code& ec) override {
        framing = framing_fault(req.headers, version);
        if (framing != FramingFault::None) ec = http::error::bad_transfer_encoding;
    }
    void on_body_init_impl(const boost::optional<std::uint64_t>&, beast::error_code&) override {}
    std::size_t on_body_impl(View body, beast::error_code&) override {
        req.body.append(body.data(), body.size());
        return body.size();
    }
    void on_chunk_header_impl(std::uint64_t, View, beast::error_code&) override {}
    std::size_t on_chunk_body_impl(std::uint64_t, View body, beast::error_code&) override {
        req.body.append(body.data(), body.size());
        return body.size();
    }
    void on_finish_impl(beast::error_code&) override {}
};

enum class BodyOutcome { Complete, TooLarge, OverBudget, TooSlow, Malformed, Failed };

int refusal_status(BodyOutcome outcome) {
    switch (outcome) {
        case BodyOutcome::OverBudget: return 503;
        case BodyOutcome::TooSlow: return 408;
        case BodyOutcome::Malformed: return 400;
        default: return 0;
    }
}

// One read of body bytes into `into`, under the body's pace.
asio::awaitable<std::size_t> read_some(H1Connection& conn, asio::mutable_buffer into,
                                       BodyOutcome& failure) {
    conn.expect_at(TimeoutKind::Body, conn.pace.deadline());
    auto [ec, n] = co_await conn.socket.async_read_some(into, kToken);
    if (ec) {
        failure = conn.too_slow ? BodyOutcome::TooSlow : BodyOutcome::Failed;
        co_return 0;
    }
    conn.pace.progress(n, BodyPace::Clock::now());
    co_return n;
}

// Reads a body of known length straight into its final buffer, reserving what has arrived
// and the read in progress.
asio::awaitable<BodyOutcome> read_known_body(H1Connection& conn, beast::flat_buffer& buffer,
                                             std::string& body, std::size_t want,
                                             BodyBudget::Hold& hold) {
    std::size_t have = std::min(buffer.size(), want);
    // Reserved before anything is allocated; and only the pages written become resident: the
    // length is not trusted for memory.
    if (!hold.grow_to(std::min(want, have + kReadWindow))) co_return BodyOutcome::OverBudget;
    // libstdc++ 12 hands the operation the new capacity, not `want` (a 28-byte body got 30):
    // the length kept is `want` itself.
    body.resize_and_overwrite(want, [want](char*, std::size_t) { return want; });
    asio::buffer_copy(asio::buffer(body.data(), have), buffer.data());
    buffer.consume(have);
    conn.pace.progress(have, BodyPace::Clock::now());
    BodyOutcome failure = BodyOutcome::Complete;
    while (have < want) {
        std::size_t window = std::min(want - have, std::max(kReadWindow, have));
        if (!hold.grow_to(have + window)) co_return BodyOutcome::OverBudget;
        std::size_t n = co_await read_some(conn, asio::buffer(body.data() + have, window), failure);
        if (n == 0) co_return failure;
        have += n;
    }
    co_return BodyOutcome::Complete;
}

// Reads a body of unknown length (chunked) through the parser, reserving its bytes from the
// budget as they arrive.
asio::awaitable<BodyOutcome> read_parsed_body(H1Connection& conn, beast::flat_buffer& buffer,
                                              RequestParser& parser, BodyBudget::Hold& hold) {
    beast::error_code ec;
    BodyOutcome failure = BodyOutcome::Complete;
    for (;;) {
        // What arrived with the head is parsed at once; only the rest costs a read.
        while (!ec && !parser.is_done() && buffer.size() > 0) {
            auto used = parser.put(buffer.data(), ec);
            buffer.consume(used);
            if (used == 0) break;
        }
        if (ec == http::error::need_more) ec = {};
        if (ec == http::error::body_limit) co_return BodyOutcome::TooLarge;
        if (ec) co_return BodyOutcome::Malformed;
        if (!hold.grow_to(parser.req.body.size())) co_return BodyOutcome::OverBudget;
        if (parser.is_done()) co_return BodyOutcome::Complete;
        if (!hold.grow_to(parser.req.body.size() + kReadWindow)) {
            co_return BodyOutcome::OverBudget;
        }
        std::size_t n = co_await read_some(conn, buffer.prepare(kReadWindow), failure);
        if (n == 0) co_return failure;
        buffer.commit(n);
    }
}

// The status to refuse a head with that could not be read: a head that is not HTTP, is
// framed ambiguously or is too large is answered before the close; 0 for a client that went
// away or ran out of time (no answer then).
int head_refusal(const beast::error_code& ec, const RequestParser& parser) {
    if (ec.category() != http::make_error_code(http::error::bad_target).category() ||
        ec == http::error::end_of_stream || ec == http::error::partial_message) {
        return 0;
    }
    if (parser.framing != FramingFault::None) {
        logging::debug(logging::kServer, "Refusing a request: {}", describe(parser.framing));
    }
    return ec == http::error::header_limit ? 431 : 400;
}

// A head that has already arrived whole (the usual case: the session's read of a request's
// first bytes got all of it) is parsed in place, with no read and no trip through the
// scheduler that the library's read would take to complete. Leaves a partial head in the
// buffer for the read.
beast::error_code parse_buffered_head(beast::flat_buffer& buffer, RequestParser& parser) {
    beast::error_code ec;
    while (buffer.size() > 0 && !parser.is_header_done()) {
        std::size_t used = parser.put(buffer.data(), ec);
        buffer.consume(used);
        if (ec || used == 0) break;
    }
    if (ec == http::error::need_more) ec = {};
    return ec;
}

// Whether the body may be read, and the interim answer it waits for. The body's pace starts.
asio::awaitable<BodyOutcome> start_body(H1Connection& conn, std::optional<std::uint64_t> length,
                                        bool expects_continue, unsigned version) {
    const Service& service = *conn.service;
    if (length && *length > service.max_body) co_return BodyOutcome::TooLarge;
    if (expects_continue) {
        http::response<http::empty_body> cont{http::status::continue_, static_cast<int>(version)};
        auto [wec, wn] = co_await http::async_write(conn.socket, cont, kToken);
        if (wec) co_return BodyOutcome::Failed;
    }
    conn.pace = BodyPace(BodyPace::Clock::now(), service.body_timeout, service.body_min_rate);
    conn.too_slow = false;
    co_return BodyOutcome::Complete;
}

asio::awaitable<BodyOutcome> read_body(H1Connection& conn, beast::flat_buffer& buffer,
                                       RequestParser& parser, BodyBudget::Hold& hold) {
    parser.body_limit(conn.service->max_body);
    std::optional<std::uint64_t> length;
    if (auto announced = parser.content_length()) length = *announced;
    auto start = co_await start_body(conn, length, parser.expects_continue, parser.version);
    if (start != BodyOutcome::Complete) co_return start;
    if (!length) co_return co_await read_parsed_body(conn, buffer, parser, hold);
    std::string body;
    auto outcome = co_await read_known_body(conn, buffer, body, *length, hold);
    if (outcome == BodyOutcome::Complete) parser.req.body = std::move(body);
    co_return outcome;
}

// The request's outcome once its body was read (or refused).
void conclude(ReadRequest& got, BodyOutcome body, unsigned version, bool keep_alive) {
    if (body == BodyOutcome::Failed) {
        got.outcome = ReadRequest::Outcome::Gone;
        return;
    }
    if (int status = refusal_status(body)) {
        got.outcome = ReadRequest::Outcome::Refused;
        got.refusal = status;
        return;
    }
    got.outcome = ReadRequest::Outcome::Ready;
    got.version = version;
    got.request.body_too_large = body == BodyOutcome::TooLarge;
    if (got.request.body_too_large) got.request.body = {};  // what part of it was parsed
    got.keep_alive = keep_alive && !got.request.body_too_large;
}

// A plain head (the usual one) read in place, and its body of known length.
asio::awaitable<void> read_plain(H1Connection& conn, beast::flat_buffer& buffer, ReadRequest& got,
                                 const PlainHead& head) {
    buffer.consume(head.size);
    got.hold = BodyBudget::Hold(conn.service->budget, conn.client);
    BodyOutcome body = BodyOutcome::Complete;
    if (head.content_length.value_or(0) > 0) {
        body = co_await start_body(conn, head.content_length, head.expects_continue, head.version);
        if (body == BodyOutcome::Complete) {
            body = co_await read_known_body(conn, buffer, got.request.body, *head.content_length,
                                            got.hold);
        }
    }
    conn.disarm();
    conclude(got, body, head.version, head.keep_alive);
}

}  // namespace

asio::awaitable<ReadRequest> read_request(H1Connection& conn, beast::flat_buffer& buffer) {
    ReadRequest got;
    conn.expect(TimeoutKind::Header, conn.service->header_timeout);
    const auto head_limit = static_cast<std::uint32_t>(conn.service->max_header_bytes);
    std::string_view arrived(static_cast<const char*>(buffer.data().data()), buffer.size());
    if (auto plain = read_plain_head(arrived, head_limit, got.request)) {
        co_await read_plain(conn, buffer, got, *plain);
        co_return got;
    }
    got.request = {};
    RequestParser parser;
    parser.header_limit(head_limit);
    // The limit is applied after the head: with it set, an oversized Content-Length would
    // fail the header read itself and leave no request to answer.
    parser.body_limit(boost::none);
    beast::error_code ec = parse_buffered_head(buffer, parser);
    if (!ec && !parser.is_header_done()) {
        std::tie(ec, std::ignore) =
            co_await http::async_read_header(conn.socket, buffer, parser, kToken);
    }
    if (ec) {
        got.refusal = head_refusal(ec, parser);
        if (got.refusal) got.outcome = ReadRequest::Outcome::Refused;
        co_return got;
    }
    got.hold = BodyBudget::Hold(conn.service->budget, conn.client);
    BodyOutcome body = BodyOutcome::Complete;
    if (!parser.is_done()) body = co_await read_body(conn, buffer, parser, got.hold);
    conn.disarm();
    got.request = std::move(parser.req);
    conclude(got, body, parser.version, parser.keep_alive());
    co_return got;
}

}  // namespace talvorin::net
