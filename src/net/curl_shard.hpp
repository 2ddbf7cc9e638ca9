// The inside of the HTTP client: a shard is one curl multi handle on one worker context, a
// transfer is one request on it. Only the client's own files include this.
#pragma once

#include <curl/curl.h>
#include <atomic>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "net/h1_client.hpp"
#include "net/http_client.hpp"
#include "net/watchdog.hpp"

namespace talvorin::net {

namespace asio = boost::asio;

inline constexpr std::size_t kChannelDepth = 8;

struct Event {
    enum class Kind { Head, Data, Done, Fail } kind = Kind::Data;
    int status = 0;
    Headers headers;
    std::string data;
    HttpError error;
};

using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code, Event)>;

struct CurlSocket;
class Transfer;

// A transfer's own time limits (its first byte, its pauses) on the shard's watchdog.
class TransferWatch final : public Watched {
public:
    TransferWatch(asio::io_context& context, HttpClient::Impl& impl, Transfer& t)
        : Watched(context), impl_(impl), t_(t) {}

protected:
    void expire(TimeoutKind kind) override;

private:
    HttpClient::Impl& impl_;
    Transfer& t_;
};

class Transfer {
public:
    Transfer(std::shared_ptr<HttpClient::Impl> shard, const asio::any_io_executor& ex)
        : impl(std::move(shard)), channel(ex, kChannelDepth) {}

    std::shared_ptr<HttpClient::Impl> impl;
    Channel channel;
    CURL* easy = nullptr;
    curl_slist* headers_list = nullptr;
    std::string url;
    std::string body;
    std::string method = "POST";
    RequestLimits limits;
    // Linked on the shard's thread while the transfer runs there; gone once it is released.
    std::optional<TransferWatch> watch;
    char errbuf[CURL_ERROR_SIZE] = {};
    // Strand-only state.
    int status = 0;
    Headers headers;
    bool head_sent = false;
    bool paused = false;
    bool abandoned = false;
    std::deque<Event> backlog;
    // Set by the shard when it could not deliver; the consumer then asks for a resume.
    std::atomic<bool> wants_resume{false};

    ~Transfer() {
        if (headers_list) curl_slist_free_all(headers_list);
    }

    // Delivers one event or reports that the consumer must first make room. The flag is
    // raised before the second attempt so that a consumer that just made room either sees
    // the flag or lets the second attempt through.
    bool try_deliver(Event& e) {
        if (channel.try_send(boost::system::error_code{}, std::move(e))) return true;
        wants_resume.store(true);
        // A send that fails takes nothing from the event, so it can be offered again.
        return channel.try_send(boost::system::error_code{},
                                std::move(e));  // NOLINT(bugprone-use-after-move)
    }

    bool flush_backlog() {
        while (!backlog.empty()) {
            if (!try_deliver(backlog.front())) return false;
            backlog.pop_front();
        }
        return true;
    }

    void emit(Event e) {
        backlog.push_back(std::move(e));
        flush_backlog();
    }

    // The body's pauses are timed from the head on (unless the consumer holds it back).
    void body_progress() {
        if (!watch) return;
        if (limits.idle_secs > 0 && !paused) {
            watch->expect(TimeoutKind::Body, std::chrono::seconds(limits.idle_secs));
        } else {
            watch->disarm();
        }
    }

    void emit_head() {
        if (head_sent) return;
        head_sent = true;
        body_progress();
        Event e;
        e.kind = Event::Kind::Head;
        e.status = status;
        e.headers = headers;
        emit(std::move(e));
    }
};

struct HttpClient::Impl : std::enable_shared_from_this<HttpClient::Impl> {
    Impl(asio::io_context& ctx, ClientOptions opts)
        : context(ctx), strand(ctx.get_executor()), timer(ctx), options(opts) {}
    ~Impl();

    asio::io_context& context;
    // The shard's thread; dispatching to it from that thread runs inline.
    asio::io_context::executor_type strand;
    // curl asked for an immediate time-out from inside one of its calls.
    bool timeout_due = false;
    asio::steady_timer timer;
    asio::steady_timer::time_point deadline = asio::steady_timer::time_point::max();
    ClientOptions options;
    CURLM* multi = nullptr;
    std::unordered_map<curl_socket_t, std::shared_ptr<CurlSocket>> sockets;
    std::unordered_map<CURL*, std::shared_ptr<Transfer>> transfers;
    // The parts of the last http:// URL requested on this shard's thread (most requests go
    // to one URL); null for a URL the plain-HTTP client does not take.
    std::string last_url;
    std::shared_ptr<const HttpTarget> last_target;
    std::shared_ptr<const HttpTarget> http_target(std::string_view url) {
        if (url != last_url || last_url.empty()) {
            auto target = parse_http_url(url);
            last_target = target ? std::make_shared<const HttpTarget>(std::move(*target)) : nullptr;
            last_url = url;
        }
        return last_target;
    }

    // --- sockets and timers (curl_glue.cpp), all on the shard's thread ---
    void run_due_timeouts();
    static curl_socket_t open_socket(void* clientp, curlsocktype purpose, curl_sockaddr* addr);
    static int close_socket(void* clientp, curl_socket_t fd);
    static int on_socket(CURL*, curl_socket_t fd, int what, void* userp, void*);
    void arm(curl_socket_t fd, const std::shared_ptr<CurlSocket>& w);
    void on_ready(curl_socket_t fd, const std::shared_ptr<CurlSocket>& w, int poll, int select,
                  boost::system::error_code ec);
    static int on_timer(CURLM*, long timeout_ms, void* userp);
    void on_timeout();

    // --- one transfer (curl_transfer.cpp) ---
    // The easy handle of `t` with every option and header set; null when curl has none.
    CURL* prepare(Transfer& t, const Headers& headers);
    static std::size_t on_header(char* buf, std::size_t size, std::size_t n, void* userp);
    static std::size_t on_write(char* buf, std::size_t size, std::size_t n, void* userp);
    void finish_done();
    HttpError describe(Transfer& t, CURLcode rc);
    void release(Transfer& t);
    void resume(const std::shared_ptr<Transfer>& t);
    void abandon(const std::shared_ptr<Transfer>& t);
    // Starts timing `t`'s first byte when it has such a limit; on the shard's thread.
    void watch(Transfer& t);
    // Ends `t` with a time-out error: its first byte or its next bytes did not come in time.
    void expire(Transfer& t, TimeoutKind kind);
};

// Called by the request's side: ask the shard, on its thread, to resume a paused transfer
// (when it asked for it) or to drop one nobody waits for.
void request_resume(const std::shared_ptr<Transfer>& t);
void request_abandon(const std::shared_ptr<Transfer>& t);

}  // namespace talvorin::net
