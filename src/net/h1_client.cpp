// Plain-HTTP/1.1 upstream exchanges. Everything here runs on one worker's thread: the pool is a
// service of its context, a connection's time limits are a stored deadline on the context's
// watchdog, and a reply is parsed from the connection's read buffer straight into the chunk
// handed to the relay.
#include "net/h1_client.hpp"

#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <algorithm>
#include <array>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <charconv>
#include <chrono>
#include <cstring>
#include <memory>
#include <unordered_map>
#include <vector>

#include "ascii.hpp"
#include "host_port.hpp"
#include "net/coro.hpp"
#include "net/h1_framing.hpp"
#include "net/h1_head.hpp"
#include "net/read_buffer.hpp"
#include "net/watchdog.hpp"
#include "net/write_now.hpp"

namespace talvorin::net {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::beast::error_code;
using BeastView = boost::beast::string_view;

std::optional<HttpTarget> parse_http_url(std::string_view url) {
    auto parts = split_url(url);
    if (!ascii::iequals(parts.scheme, "http") || parts.has_userinfo) return std::nullopt;
    std::string_view authority = parts.authority;
    std::string_view rest = parts.rest.substr(0, parts.rest.find('#'));
    auto split = split_host_port(authority);
    if (!split || split->host.empty()) return std::nullopt;
    std::uint16_t port = 80;
    if (!split->port.empty()) {
        auto [p, ec] =
            std::from_chars(split->port.data(), split->port.data() + split->port.size(), port);
        if (ec != std::errc{} || p != split->port.data() + split->port.size() || port == 0)
            return std::nullopt;
    }
    HttpTarget t;
    t.host = split->host;
    t.port = std::to_string(port);
    t.host_header = authority;
    t.path = rest.empty() || rest.front() == '?' ? "/" + std::string(rest) : std::string(rest);
    auto unsafe = [](std::string_view s) {
        return std::any_of(s.begin(), s.end(), [](char c) {
            return static_cast<unsigned char>(c) <= ' ' || c == 0x7f;
        });
    };
    if (unsafe(authority) || unsafe(t.path)) return std::nullopt;
    return t;
}

namespace {

constexpr std::size_t kHeadRead = 1024;  // a head that spans reads gathers in steps of this
constexpr std::size_t kReadSize = 64 * 1024;
constexpr std::size_t kMaxIdlePerOrigin = 256;
constexpr std::uint32_t kHeaderLimit = 256 * 1024;

// The worker's one read buffer: every read of every connection of this thread lands here
// and is parsed before the next suspension, so no connection holds a buffer while it waits.
asio::mutable_buffer scratch() {
    thread_local std::unique_ptr<char[]> buffer = std::make_unique_for_overwrite<char[]>(kReadSize);
    return {buffer.get(), kReadSize};
}

// What a connection's deadline stands for.
enum class Wait : std::uint8_t { Connect, Head, FirstBytes, Body };

class H1Pool;

class Conn final : public Watched {
public:
    Conn(asio::io_context& context, H1Pool& pool, std::string origin)
        : Watched(context), socket(context), key(std::move(origin)), pool_(pool) {}

    tcp::socket socket;
    const std::string key;
    ReadBuffer in;
    bool pooled = false;
    bool expired = false;  // a deadline ended the wait in progress
    Wait wait = Wait::Connect;
    bool by_total = false;  // the exchange's overall limit, not the wait's own, ran out
    tcp::resolver* resolving = nullptr;

    H1Pool& pool() { return pool_; }

    // Arms `w`: its own limit (seconds, 0 for none) cut to what is left before `total_end`.
    void arm(Wait w, std::uint64_t limit_secs, Clock::time_point total_end) {
        arm_until(w, deadline(limit_secs), total_end);
    }
    static Clock::time_point deadline(std::uint64_t limit_secs) {
        return limit_secs > 0 ? Clock::now() + std::chrono::seconds(limit_secs)
                              : Clock::time_point::max();
    }
    void arm_until(Wait w, Clock::time_point own, Clock::time_point total_end) {
        wait = w;
        auto now = Clock::now();
        by_total = total_end < own;
        auto until = std::min(own, total_end);
        if (until == Clock::time_point::max()) {
            disarm();
            return;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - now);
        expect(TimeoutKind::Header, std::max(left, std::chrono::milliseconds(1)));
    }

protected:
    void expire(TimeoutKind kind) override;

private:
    H1Pool& pool_;
};

// Idle keep-alive connections of one worker, by origin; the newest is reused first and the
// oldest age out on the watchdog.
class H1Pool final : public asio::execution_context::service {
public:
    using key_type = H1Pool;
    static inline asio::execution_context::id id;
    explicit H1Pool(asio::execution_context& context) : service(context) {}

    std::unique_ptr<Conn> take(const std::string& origin) {
        auto it = idle_.find(origin);
        if (it == idle_.end() || it->second.empty()) return nullptr;
        auto conn = std::move(it->second.back());
        it->second.pop_back();
        conn->pooled = false;
        conn->disarm();
        return conn;
    }

    void put(std::unique_ptr<Conn> conn, std::uint64_t idle_secs) {
        if (idle_secs == 0) return;
        auto& list = idle_[conn->key];
        if (list.size() >= kMaxIdlePerOrigin) return;
        conn->pooled = true;
        conn->expect(TimeoutKind::Idle, std::chrono::seconds(idle_secs));
        list.push_back(std::move(conn));
    }

    void drop(Conn* conn) {
        auto it = idle_.find(conn->key);
        if (it == idle_.end()) return;
        std::erase_if(it->second, [&](const auto& c) { return c.get() == conn; });
    }

private:
    void shutdown() override { idle_.clear(); }
    std::unordered_map<std::string, std::vector<std::unique_ptr<Conn>>> idle_;
};

void Conn::expire(TimeoutKind) {
    if (pooled) {
        pool_.drop(this);  // destroys this connection
        return;
    }
    expired = true;
    if (resolving) resolving->cancel();
    error_code ec;
    socket.close(ec);
}

// The reply's status line and fields. The parser stops at the end of the head; the body is
// framed by BodyReader.
class ReplyParser final : public http::basic_parser<false> {
public:
    ReplyParser() {
        body_limit(boost::none);  // the relays bound the body themselves
        header_limit(kHeaderLimit);
    }
    int status = 0;
    Headers headers;

private:
    void on_request_impl(http::verb, BeastView, BeastView, int, error_code&) override {}
    void on_response_impl(int code, BeastView, int, error_code&) override {
        status = code;
        headers.reserve(8);  // the usual reply's fields without regrowing
    }
    void on_field_impl(http::field, BeastView name, BeastView value, error_code&) override {
        headers.push_back(
            {std::string(name.data(), name.size()), std::string(value.data(), value.size())});
    }
    void on_header_impl(error_code&) override {}
    void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
    std::size_t on_body_impl(BeastView body, error_code&) override { return body.size(); }
    void on_chunk_header_impl(std::uint64_t, BeastView, error_code&) override {}
    std::size_t on_chunk_body_impl(std::uint64_t, BeastView body, error_code&) override {
        return body.size();
    }
    void on_finish_impl(error_code&) override {}
};

// A reply's head as the relay and the body's reader need it, whichever reader read it.
struct ReplyHead {
    int status = 0;
    Headers headers;
    bool keep_alive = false;
    bool done = false;  // no body follows
    bool chunked = false;
    std::optional<std::uint64_t> length;

    static ReplyHead of(ReplyParser& parser) {
        ReplyHead h;
        h.status = parser.status;
        h.headers = std::move(parser.headers);
        h.keep_alive = parser.keep_alive();
        h.done = parser.is_done();
        h.chunked = parser.chunked();
        if (auto length = parser.content_length()) h.length = *length;
        return h;
    }
    static ReplyHead of(const PlainReply& plain, Headers headers) {
        ReplyHead h;
        h.status = plain.status;
        h.headers = std::move(headers);
        h.keep_alive = plain.keep_alive;
        h.done = plain.content_length == 0;
        h.length = plain.content_length;
        return h;
    }
};

std::string os_error(const boost::system::error_code& ec) {
    if (ec.category() == boost::system::system_category() ||
        ec.category() == boost::system::generic_category()) {
        return fmt::format("{} (os error {})", ec.message(), ec.value());
    }
    return ec.message();
}

bool closed_by_peer(const boost::system::error_code& ec) {
    return ec == asio::error::eof || ec == asio::error::connection_reset ||
           ec == asio::error::broken_pipe;
}

std::string timed_out(const Conn& conn, const RequestLimits& limits) {
    if (conn.by_total) {
        return fmt::format("Operation timed out: no complete reply within {} s", limits.total_secs);
    }
    switch (conn.wait) {
        case Wait::Connect:
            return fmt::format("Operation timed out: no connection within {} s",
                               limits.connect_secs);
        case Wait::Head:
            return fmt::format("Operation timed out: no reply head within {} s",
                               limits.first_byte_secs);
        case Wait::FirstBytes:
            return fmt::format("Operation timed out: no reply body within {} s",
                               limits.first_byte_secs);
        case Wait::Body: break;
    }
    return fmt::format("Operation timed out: no reply bytes for {} s", limits.idle_secs);
}

// A failure before the reply head: its cause chain, the time-out when a deadline cut it.
HttpError send_error(std::string_view url, const Conn& conn, const RequestLimits& limits,
                     std::string kind, std::string detail) {
    HttpError err;
    err.message = fmt::format("error sending request for url ({})", redact_userinfo(url));
    err.timeout = conn.expired;
    err.connect = conn.wait == Wait::Connect;
    if (!kind.empty()) err.causes.push_back(std::move(kind));
    err.causes.push_back(conn.expired ? timed_out(conn, limits) : std::move(detail));
    return err;
}

// The fields that frame a request: ours to write, never a caller's.
constexpr NameSet kFraming{"host",       "content-length", "transfer-encoding",
                           "connection", "expect",         "keep-alive",
                           "te",         "upgrade"};

std::string request_head(std::string_view method, const HttpTarget& t, const Headers& headers,
                         std::size_t body_size) {
    std::size_t size = 96 + t.path.size() + t.host_header.size();
    for (const auto& h : headers) size += h.name.size() + h.value.size() + 4;
    std::string head;
    head.reserve(size);
    head += method;
    head += ' ';
    head += t.path;
    head += " HTTP/1.1\r\nHost: ";
    head += t.host_header;
    head += "\r\n";
    bool has_type = false;
    bool has_accept = false;
    auto breaks_line = [](std::string_view s) {
        return s.find_first_of("\r\n") != std::string_view::npos;
    };
    for (const auto& h : headers) {
        // The framing is ours to write; a field that would end its line is never sent.
        if (h.name.empty() || breaks_line(h.name) || breaks_line(h.value) ||
            kFraming.contains(h.name))
            continue;
        has_type = has_type || ascii::iequals(h.name, "content-type");
        has_accept = has_accept || ascii::iequals(h.name, "accept");
        head += h.name;
        head += h.value.empty() ? ":" : ": ";
        head += h.value;
        head += "\r\n";
    }
    if (!has_accept) head += "Accept: */*\r\n";
    if (method != "GET" || body_size > 0) {
        if (!has_type && method == "POST") head += "Content-Type: application/json\r\n";
        head += "Content-Length: ";
        head += std::to_string(body_size);
        head += "\r\n";
    }
    head += "\r\n";
    return head;
}

void tune_socket(tcp::socket& socket, const H1Options& options) {
    error_code ec;
    socket.set_option(tcp::no_delay(true), ec);
    socket.set_option(asio::socket_base::keep_alive(true), ec);
    socket.non_blocking(true, ec);  // writes are tried in place first (write_now)
    int secs = static_cast<int>(std::min<std::uint64_t>(options.keepalive_secs, 32767));
    if (secs > 0) {
        ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
        ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
    }
}

// The addresses a host name resolves to; what went wrong otherwise. Apart from connect, so that
// a connection to an address holds no resolver.
asio::awaitable<std::optional<std::string>> resolve(Conn& conn, const HttpTarget& t,
                                                    std::vector<tcp::endpoint>& endpoints) {
    tcp::resolver resolver(conn.socket.get_executor());
    conn.resolving = &resolver;
    auto [rec, results] =
        co_await resolver.async_resolve(t.host, t.port, tcp::resolver::numeric_service, kToken);
    conn.resolving = nullptr;
    if (rec) {
        co_await throw_if_cancelled();
        co_return rec.message();
    }
    for (const auto& r : results) endpoints.push_back(r.endpoint());
    co_return std::nullopt;
}

// Opens `conn` to the target: its address, or each address its name resolves to in turn.
asio::awaitable<std::optional<HttpError>> connect(Conn& conn, const HttpTarget& t,
                                                  const H1Options& options,
                                                  const RequestLimits& limits,
                                                  Clock::time_point total_end,
                                                  std::string_view url) {
    conn.arm(Wait::Connect, limits.connect_secs, total_end);
    std::vector<tcp::endpoint> endpoints;
    error_code ec;
    auto address = asio::ip::make_address(t.host, ec);
    if (!ec) {
        endpoints.emplace_back(address, static_cast<std::uint16_t>(std::stoi(t.port)));
    } else if (auto failed = co_await resolve(conn, t, endpoints)) {
        co_return send_error(url, conn, limits, "dns error", std::move(*failed));
    }
    boost::system::error_code last = asio::error::host_not_found;
    for (const auto& endpoint : endpoints) {
        if (conn.expired) break;
        error_code ignored;
        conn.socket.close(ignored);
        conn.socket.open(endpoint.protocol(), last);
        if (last) continue;
        auto [cec] = co_await conn.socket.async_connect(endpoint, kToken);
        last = cec;
        if (!cec) break;
        co_await throw_if_cancelled();
    }
    if (last || conn.expired) {
        conn.expired = conn.expired || last == asio::error::operation_aborted;
        co_return send_error(url, conn, limits, "tcp connect error", os_error(last));
    }
    tune_socket(conn.socket, options);
    co_return std::nullopt;
}

// One read of what the socket holds; false when it holds nothing yet (then wait for it).
bool read_now(tcp::socket& socket, asio::mutable_buffer room, error_code& ec, std::size_t& n) {
    n = socket.read_some(room, ec);
    return ec != asio::error::would_block && ec != asio::error::try_again;
}

// The body of a reply whose head has arrived: read into the worker's buffer and framed chunk
// by chunk; the connection goes back to the pool when the body ends cleanly and the server
// keeps it open.
class H1Reply final : public ReplyBody {
public:
    // `rest`: what was read past the head, the body's first bytes.
    H1Reply(std::unique_ptr<Conn> conn, const ReplyHead& head, std::string_view rest,
            H1Options options, RequestLimits limits, Clock::time_point total_end,
            Clock::time_point first_end)
        : conn_(std::move(conn)),
          status_(head.status),
          keep_alive_(head.keep_alive),
          body_(head.done, head.chunked, head.length, kHeaderLimit),
          options_(options),
          limits_(limits),
          total_end_(total_end),
          first_end_(first_end) {
        first_.reserve(rest.size());
        good_ = body_.feed(rest, first_);
        conn_->in.consume(conn_->in.size());
        conn_->in.release();
    }

    asio::awaitable<std::variant<std::string, StreamEnd, HttpError>> next() override {
        if (!conn_) co_return StreamEnd{};
        std::string chunk = std::move(first_);
        for (;;) {
            if (!good_) co_return failure(fmt::format("invalid HTTP reply: {}", body_.error()));
            if (body_.ended()) {
                finish();
                if (chunk.empty()) co_return StreamEnd{};
                co_return chunk;
            }
            if (!chunk.empty()) {
                awaiting_first_ = false;
                co_return chunk;
            }
            if (awaiting_first_) {
                conn_->arm_until(Wait::FirstBytes, first_end_, total_end_);
            } else {
                conn_->arm(Wait::Body, limits_.idle_secs, total_end_);
            }
            // Tried at once; only a socket with nothing to read is waited for.
            auto room = scratch();
            error_code ec;
            std::size_t n = 0;
            while (!read_now(conn_->socket, room, ec, n)) {
                auto [wec] = co_await conn_->socket.async_wait(tcp::socket::wait_read, kToken);
                ec = wec;
                if (ec) break;
            }
            if (ec == asio::error::eof) {
                if (body_.until_close()) {
                    conn_.reset();  // the body ended with the connection
                    co_return StreamEnd{};
                }
                co_return failure("connection closed before the body was complete");
            }
            if (ec) {
                co_await throw_if_cancelled();
                co_return failure(conn_->expired ? timed_out(*conn_, limits_) : os_error(ec));
            }
            // While the relay hands the chunk on, only the overall limit runs.
            conn_->arm(Wait::Body, 0, total_end_);
            chunk.reserve(n);
            good_ = body_.feed({static_cast<const char*>(room.data()), n}, chunk);
        }
    }

private:
    void finish() {
        auto conn = std::move(conn_);
        // Only a final answer leaves the connection speaking HTTP/1.1 (we never ask to upgrade).
        if (status_ >= 200 && keep_alive_ && !body_.extra() && !conn->expired) {
            auto& pool = conn->pool();
            pool.put(std::move(conn), options_.idle_secs);
        }
    }

    // Ends the body with a failure; the connection is not reused.
    HttpError failure(std::string cause) {
        HttpError err;
        err.message = "error reading a body from connection";
        err.body = true;
        err.timeout = conn_ && conn_->expired;
        err.causes.push_back(std::move(cause));
        conn_.reset();
        return err;
    }

    std::unique_ptr<Conn> conn_;
    int status_;
    bool keep_alive_;
    BodyReader body_;
    bool good_ = true;
    std::string first_;  // body bytes that came with the head
    H1Options options_;
    RequestLimits limits_;
    Clock::time_point total_end_;
    Clock::time_point first_end_;  // when the first body bytes are due (a held first byte)
    bool awaiting_first_ = limits_.first_byte_in_body;
};

}  // namespace

namespace {

// What reading a reply's head came to: the head, or a kept-alive connection the server had
// closed before answering (the request may go once more, on a new one).
enum class HeadRead { Done, Resend };

// Reads and parses the reply head. Reads land in the worker's buffer; only a head that spans
// reads is gathered in the connection's own. `rest` is left on what followed the head, valid
// until the next suspension.
asio::awaitable<std::expected<HeadRead, HttpError>> read_reply_head(
    Conn& conn, ReplyHead& head, std::string_view& rest, std::string_view url,
    const RequestLimits& limits, bool may_resend, bool plain_ok) {
    std::size_t received = 0;
    std::string_view read;  // bytes of the last read in the worker's buffer, not yet parsed
    std::unique_ptr<ReplyParser> parser;
    for (;;) {
        const bool gathered = conn.in.size() > 0;
        std::string_view ready = gathered ? conn.in.ready() : read;
        // The usual head, whole in what arrived, is read in one pass; any other goes to the
        // general parser (which answers it as it always has).
        if (plain_ok && !ready.empty()) {
            Headers fields;
            if (auto plain = read_plain_reply(ready, kHeaderLimit, fields)) {
                head = ReplyHead::of(*plain, std::move(fields));
                rest = ready.substr(plain->size);
                co_return HeadRead::Done;
            }
        }
        if (!parser) parser = std::make_unique<ReplyParser>();
        std::size_t parsed = 0;
        while (parsed < ready.size()) {
            error_code pec;
            std::string_view left = ready.substr(parsed);
            std::size_t n = parser->put(asio::const_buffer(left.data(), left.size()), pec);
            parsed += n;
            if (pec && pec != http::error::need_more) {
                co_return std::unexpected(
                    send_error(url, conn, limits, "invalid HTTP reply", pec.message()));
            }
            if (parser->is_header_done()) {
                // An interim answer (100 Continue and its kind): the real one follows.
                if (parser->status >= 100 && parser->status < 200 && parser->status != 101) {
                    parser = std::make_unique<ReplyParser>();
                    continue;
                }
                rest = ready.substr(parsed);
                head = ReplyHead::of(*parser);
                co_return HeadRead::Done;
            }
            if (n == 0) break;
        }
        // A head not yet whole waits in the connection's buffer for the rest.
        if (gathered) {
            conn.in.consume(parsed);
        } else if (parsed < ready.size()) {
            auto room = conn.in.room(ready.size() - parsed);
            std::memcpy(room.data(), ready.data() + parsed, ready.size() - parsed);
            conn.in.commit(ready.size() - parsed);
        }
        error_code rec;
        // Just after the request went out its answer has not come yet: a read tried first
        // would find nothing, so the first read waits for it.
        if (received == 0 && conn.in.size() == 0) {
            auto [wec] = co_await conn.socket.async_wait(tcp::socket::wait_read, kToken);
            rec = wec;
        }
        auto room = conn.in.size() > 0 ? conn.in.room(kHeadRead) : scratch();
        std::size_t n = 0;
        while (!rec && !read_now(conn.socket, room, rec, n)) {
            auto [wec] = co_await conn.socket.async_wait(tcp::socket::wait_read, kToken);
            rec = wec;
        }
        if (rec) {
            co_await throw_if_cancelled();
            if (may_resend && received == 0 && !conn.expired && closed_by_peer(rec)) {
                co_return HeadRead::Resend;
            }
            std::string detail = rec == asio::error::eof
                                     ? std::string("connection closed before message completed")
                                     : os_error(rec);
            co_return std::unexpected(
                send_error(url, conn, limits, "connection error", std::move(detail)));
        }
        received += n;
        if (conn.in.size() > 0) {
            conn.in.commit(n);
            read = {};
        } else {
            read = {static_cast<const char*>(room.data()), n};
        }
    }
}

}  // namespace

asio::awaitable<std::expected<ClientResponse, HttpError>> h1_exchange(
    asio::io_context& context, H1Options options, std::shared_ptr<const HttpTarget> held,
    std::string_view url, std::string_view method, const Headers& headers, std::string body,
    RequestLimits limits) {
    auto& pool = asio::use_service<H1Pool>(context);
    const HttpTarget& target = *held;
    std::string key = target.host;
    key += ' ';
    key += target.port;
    auto total_end = limits.total_secs > 0 ? Clock::now() + std::chrono::seconds(limits.total_secs)
                                           : Clock::time_point::max();
    std::string head = request_head(method, target, headers, body.size());
    for (int round = 0;; ++round) {
        // The resend goes on a new connection: the others kept alive may be as stale.
        auto conn = round == 0 ? pool.take(key) : nullptr;
        // Only a first attempt on a kept-alive connection may meet a server that closed it.
        const bool may_resend = conn != nullptr;
        if (!conn) {
            conn = std::make_unique<Conn>(context, pool, key);
            auto failed = co_await connect(*conn, target, options, limits, total_end, url);
            if (failed) co_return std::unexpected(std::move(*failed));
        }
        auto first_end = Conn::deadline(limits.first_byte_secs);
        conn->arm_until(Wait::Head, first_end, total_end);
        std::array<asio::const_buffer, 2> out{asio::buffer(head), asio::buffer(body)};
        if (auto wec = co_await write_now(conn->socket, out)) {
            co_await throw_if_cancelled();
            if (may_resend && !conn->expired && closed_by_peer(wec)) continue;
            co_return std::unexpected(
                send_error(url, *conn, limits, "connection error", os_error(wec)));
        }
        // Only a kept-alive connection may need the request once more: on a new one it is
        // not held while the reply is awaited.
        if (!may_resend) {
            std::string().swap(head);
            std::string().swap(body);
        }
        // The head's reading stops at its end: what follows is the body's start. A reply to
        // HEAD has no body whatever its length says, which only the general parser is told.
        ReplyHead reply;
        std::string_view rest;
        auto head_read =
            co_await read_reply_head(*conn, reply, rest, url, limits, may_resend, method != "HEAD");
        if (!head_read) co_return std::unexpected(std::move(head_read.error()));
        if (*head_read == HeadRead::Resend) continue;
        conn->arm(Wait::Body, 0, total_end);
        auto body_reader = std::make_unique<H1Reply>(std::move(conn), reply, rest, options, limits,
                                                     total_end, first_end);
        co_return ClientResponse(std::move(body_reader), reply.status, std::move(reply.headers));
    }
}

}  // namespace talvorin::net
