// libcurl's multi interface on the runtime. Each shard is one multi handle on one worker
// context, which a single thread runs: all curl calls and callbacks of a shard happen on that
// thread (requests from that worker call in directly, others post to it). Requests must run
// on a strand or another executor that queues completions: curl's callbacks hand results to
// them through channels, which must not resume a request inside curl. Asio owns
// the sockets (opened and closed through curl's callbacks) and watches them for curl.
#include "net/http_client.hpp"

#include "net/coro.hpp"

#include <atomic>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/dispatch.hpp>
#include <cstring>
#include <curl/curl.h>
#include <deque>
#include <fmt/format.h>
#include <mutex>
#include <unistd.h>
#include <unordered_map>

namespace talvorin::net {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {
constexpr std::size_t kChannelDepth = 8;

struct Event {
    enum class Kind { Head, Data, Done, Fail } kind = Kind::Data;
    int status = 0;
    Headers headers;
    std::string data;
    HttpError error;
};

using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code, Event)>;

// A socket curl uses: ours when curl opened it through us, else a dup of curl's own
// descriptor (the threaded resolver's wake-up pair), watched but never used for I/O.
struct Watched {
    std::unique_ptr<tcp::socket> socket;
    std::unique_ptr<asio::posix::stream_descriptor> foreign;
    int want = 0;
    bool reading = false;
    bool writing = false;
    bool closed = false;

    template <class H>
    void wait(asio::posix::descriptor_base::wait_type type, H&& handler) {
        if (socket) {
            socket->async_wait(static_cast<tcp::socket::wait_type>(type), std::forward<H>(handler));
        } else {
            foreign->async_wait(type, std::forward<H>(handler));
        }
    }
    void close() {
        closed = true;
        boost::system::error_code ec;
        if (socket) socket->close(ec);
        if (foreign) foreign->close(ec);
    }
};

std::once_flag curl_once;

}  // namespace

class Transfer {
public:
    Transfer(std::shared_ptr<HttpClient::Impl> impl, const asio::any_io_executor& ex)
        : impl(std::move(impl)), channel(ex, kChannelDepth) {}

    std::shared_ptr<HttpClient::Impl> impl;
    Channel channel;
    CURL* easy = nullptr;
    curl_slist* headers_list = nullptr;
    std::string url;
    std::string body;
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
        return channel.try_send(boost::system::error_code{}, std::move(e));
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

    void emit_head() {
        if (head_sent) return;
        head_sent = true;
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

    ~Impl() {
        for (auto& [fd, w] : sockets) w->close();
        if (multi) curl_multi_cleanup(multi);
    }

    asio::io_context& context;
    // The shard's thread; dispatching to it from that thread runs inline.
    asio::io_context::executor_type strand;
    // curl asked for an immediate time-out from inside one of its calls.
    bool timeout_due = false;
    asio::steady_timer timer;
    asio::steady_timer::time_point deadline = asio::steady_timer::time_point::max();
    ClientOptions options;
    CURLM* multi = nullptr;
    std::unordered_map<curl_socket_t, std::shared_ptr<Watched>> sockets;
    std::unordered_map<CURL*, std::shared_ptr<Transfer>> transfers;

    // Runs the time-outs curl asked for during its last call; curl must not be re-entered
    // from inside its own timer callback, so they wait until that call has returned.
    void run_due_timeouts() {
        do {
            while (timeout_due) {
                timeout_due = false;
                int running = 0;
                curl_multi_socket_action(multi, CURL_SOCKET_TIMEOUT, 0, &running);
            }
            finish_done();  // removing finished transfers may ask for another time-out
        } while (timeout_due);
    }

    // --- curl callbacks, all on the shard's thread ---

    static curl_socket_t open_socket(void* clientp, curlsocktype purpose, curl_sockaddr* addr) {
        auto* self = static_cast<Impl*>(clientp);
        if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKET_BAD;
        auto sock = std::make_unique<tcp::socket>(self->context);
        boost::system::error_code ec;
        sock->open(addr->family == AF_INET6 ? tcp::v6() : tcp::v4(), ec);
        if (ec) return CURL_SOCKET_BAD;
        curl_socket_t fd = sock->native_handle();
        auto w = std::make_shared<Watched>();
        w->socket = std::move(sock);
        if (auto it = self->sockets.find(fd); it != self->sockets.end()) it->second->close();
        self->sockets[fd] = w;
        return fd;
    }

    static int close_socket(void* clientp, curl_socket_t fd) {
        auto* self = static_cast<Impl*>(clientp);
        auto it = self->sockets.find(fd);
        if (it == self->sockets.end() || !it->second->socket) return ::close(fd);
        it->second->close();
        self->sockets.erase(it);
        return 0;
    }

    static int on_socket(CURL*, curl_socket_t fd, int what, void* userp, void*) {
        auto* self = static_cast<Impl*>(userp);
        auto it = self->sockets.find(fd);
        if (what == CURL_POLL_REMOVE) {
            if (it == self->sockets.end()) return 0;
            if (it->second->foreign) {
                it->second->close();
                self->sockets.erase(it);
            } else {
                // Pending waits complete on their own and find nothing wanted.
                it->second->want = 0;
            }
            return 0;
        }
        if (it == self->sockets.end()) {
            int copy = ::dup(fd);
            if (copy < 0) return -1;
            auto w = std::make_shared<Watched>();
            w->foreign = std::make_unique<asio::posix::stream_descriptor>(self->context, copy);
            it = self->sockets.emplace(fd, w).first;
        }
        it->second->want = what;
        self->arm(fd, it->second);
        return 0;
    }

    void arm(curl_socket_t fd, const std::shared_ptr<Watched>& w) {
        if (w->closed) return;
        auto self = shared_from_this();
        if ((w->want & CURL_POLL_IN) && !w->reading) {
            w->reading = true;
            w->wait(asio::posix::descriptor_base::wait_read,
                    asio::bind_executor(strand, [self, fd, w](boost::system::error_code ec) {
                        w->reading = false;
                        self->on_ready(fd, w, CURL_POLL_IN, CURL_CSELECT_IN, ec);
                    }));
        }
        if ((w->want & CURL_POLL_OUT) && !w->writing) {
            w->writing = true;
            w->wait(asio::posix::descriptor_base::wait_write,
                    asio::bind_executor(strand, [self, fd, w](boost::system::error_code ec) {
                        w->writing = false;
                        self->on_ready(fd, w, CURL_POLL_OUT, CURL_CSELECT_OUT, ec);
                    }));
        }
    }

    void on_ready(curl_socket_t fd, const std::shared_ptr<Watched>& w, int poll, int select,
                  boost::system::error_code ec) {
        if (w->closed || ec == asio::error::operation_aborted) return;
        if (!(w->want & poll)) return;
        int running = 0;
        curl_multi_socket_action(multi, fd, ec ? CURL_CSELECT_ERR : select, &running);
        run_due_timeouts();
        arm(fd, w);
    }

    static int on_timer(CURLM*, long timeout_ms, void* userp) {
        auto* self = static_cast<Impl*>(userp);
        if (timeout_ms < 0) return 0;
        auto me = self->shared_from_this();
        if (timeout_ms == 0) {
            self->timeout_due = true;
            return 0;
        }
        auto when = asio::steady_timer::clock_type::now() + std::chrono::milliseconds(timeout_ms);
        if (when >= self->deadline) return 0;
        self->deadline = when;
        self->timer.expires_at(when);
        self->timer.async_wait(asio::bind_executor(self->strand, [me](boost::system::error_code ec) {
            if (ec) return;
            me->deadline = asio::steady_timer::time_point::max();
            me->on_timeout();
        }));
        return 0;
    }

    void on_timeout() {
        int running = 0;
        curl_multi_socket_action(multi, CURL_SOCKET_TIMEOUT, 0, &running);
        run_due_timeouts();
    }

    static std::size_t on_header(char* buf, std::size_t size, std::size_t n, void* userp) {
        auto* t = static_cast<Transfer*>(userp);
        std::size_t len = size * n;
        std::string_view line(buf, len);
        if (t->head_sent) return len;  // trailers
        if (line.starts_with("HTTP/")) {
            auto sp = line.find(' ');
            t->status = sp == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(sp + 1, 3)).c_str());
            t->headers.clear();
            return len;
        }
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
        if (line.empty()) {
            if (t->status >= 200) t->emit_head();
            return len;
        }
        auto colon = line.find(':');
        if (colon == std::string_view::npos) return len;
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
        t->headers.push_back({std::string(line.substr(0, colon)), std::string(value)});
        return len;
    }

    static std::size_t on_write(char* buf, std::size_t size, std::size_t n, void* userp) {
        auto* t = static_cast<Transfer*>(userp);
        std::size_t len = size * n;
        t->emit_head();
        if (!t->flush_backlog()) {
            t->paused = true;
            return CURL_WRITEFUNC_PAUSE;
        }
        Event e;
        e.kind = Event::Kind::Data;
        e.data.assign(buf, len);
        if (!t->try_deliver(e)) {
            t->paused = true;
            return CURL_WRITEFUNC_PAUSE;  // curl hands the same bytes again after the resume
        }
        return len;
    }

    // --- transfer lifecycle, on the strand ---

    void finish_done() {
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
            if (msg->msg != CURLMSG_DONE) continue;
            auto it = transfers.find(msg->easy_handle);
            if (it == transfers.end()) continue;
            auto t = it->second;
            CURLcode rc = msg->data.result;
            if (rc == CURLE_OK) {
                if (!t->head_sent) {
                    long code = 0;
                    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
                    t->status = static_cast<int>(code);
                    t->emit_head();
                }
                Event e;
                e.kind = Event::Kind::Done;
                t->emit(std::move(e));
            } else {
                Event e;
                e.kind = Event::Kind::Fail;
                e.error = describe(*t, rc);
                t->emit(std::move(e));
            }
            release(*t);
        }
    }

    HttpError describe(Transfer& t, CURLcode rc) {
        HttpError err;
        curl_off_t connect_time = 0;
        curl_easy_getinfo(t.easy, CURLINFO_CONNECT_TIME_T, &connect_time);
        long os_errno = 0;
        curl_easy_getinfo(t.easy, CURLINFO_OS_ERRNO, &os_errno);
        err.timeout = rc == CURLE_OPERATION_TIMEDOUT;
        err.decode = rc == CURLE_BAD_CONTENT_ENCODING;
        err.connect = rc == CURLE_COULDNT_CONNECT || rc == CURLE_COULDNT_RESOLVE_HOST ||
                      rc == CURLE_COULDNT_RESOLVE_PROXY || rc == CURLE_SSL_CONNECT_ERROR ||
                      rc == CURLE_PEER_FAILED_VERIFICATION ||
                      (err.timeout && connect_time == 0 && !t.head_sent);
        err.body = t.head_sent && !err.decode;
        if (err.decode) {
            err.message = "error decoding response body";
        } else if (t.head_sent) {
            err.message = "error reading a body from connection";
        } else {
            err.message = fmt::format("error sending request for url ({})", t.url);
        }
        std::string detail = t.errbuf[0] ? std::string(t.errbuf) : curl_easy_strerror(rc);
        err.causes.push_back(std::move(detail));
        if (os_errno != 0) {
            err.causes.push_back(fmt::format("{} (os error {})", std::strerror(static_cast<int>(os_errno)), os_errno));
        }
        return err;
    }

    void release(Transfer& t) {
        if (!t.easy) return;
        curl_multi_remove_handle(multi, t.easy);
        curl_easy_cleanup(t.easy);
        transfers.erase(t.easy);
        t.easy = nullptr;
    }

    void resume(const std::shared_ptr<Transfer>& t) {
        t->wants_resume.store(false);
        if (!t->flush_backlog()) return;
        if (t->paused && t->easy) {
            t->paused = false;
            curl_easy_pause(t->easy, CURLPAUSE_CONT);  // may deliver data right here
            run_due_timeouts();
        }
    }

    void abandon(const std::shared_ptr<Transfer>& t) {
        t->abandoned = true;
        release(*t);
        t->channel.close();
        run_due_timeouts();
    }
};

namespace {

void request_resume(const std::shared_ptr<Transfer>& t) {
    if (!t->wants_resume.load()) return;
    auto impl = t->impl;
    asio::dispatch(impl->strand, [impl, t] { impl->resume(t); });
}

void request_abandon(const std::shared_ptr<Transfer>& t) {
    auto impl = t->impl;
    asio::dispatch(impl->strand, [impl, t] { impl->abandon(t); });
}

// The next event: taken at once when one is waiting (no trip through the scheduler), else
// awaited.
asio::awaitable<std::tuple<boost::system::error_code, Event>> receive(Transfer& t) {
    std::optional<std::tuple<boost::system::error_code, Event>> ready;
    t.channel.try_receive([&](boost::system::error_code ec, Event e) {
        ready.emplace(ec, std::move(e));
    });
    if (ready) co_return std::move(*ready);
    co_return co_await t.channel.async_receive(kToken);
}

// Abandons the transfer when the waiting request goes away before the head arrives.
struct AbandonGuard {
    std::shared_ptr<Transfer> t;
    ~AbandonGuard() {
        if (t) request_abandon(t);
    }
};

}  // namespace

ClientResponse::ClientResponse(std::shared_ptr<Transfer> transfer, int status, Headers headers)
    : transfer_(std::move(transfer)), status_(status), headers_(std::move(headers)) {}

ClientResponse::~ClientResponse() {
    if (transfer_) request_abandon(transfer_);
}

asio::awaitable<std::variant<std::string, StreamEnd, HttpError>> ClientResponse::next() {
    auto [ec, e] = co_await receive(*transfer_);
    request_resume(transfer_);
    if (ec) {
        HttpError err;
        err.message = "error reading a body from connection";
        err.causes.push_back("connection closed");
        err.body = true;
        co_return err;
    }
    switch (e.kind) {
        case Event::Kind::Data: co_return std::move(e.data);
        case Event::Kind::Done: co_return StreamEnd{};
        case Event::Kind::Fail: co_return std::move(e.error);
        case Event::Kind::Head: break;
    }
    co_return std::string{};
}

asio::awaitable<std::expected<std::string, HttpError>> ClientResponse::read_all() {
    std::string body;
    for (;;) {
        auto item = co_await next();
        if (auto* chunk = std::get_if<std::string>(&item)) {
            body += *chunk;
        } else if (std::holds_alternative<StreamEnd>(item)) {
            co_return body;
        } else {
            co_return std::unexpected(std::get<HttpError>(std::move(item)));
        }
    }
}

std::expected<std::shared_ptr<HttpClient>, std::string> HttpClient::create(
    asio::io_context& context, ClientOptions options) {
    return create(std::vector<asio::io_context*>{&context}, options);
}

std::expected<std::shared_ptr<HttpClient>, std::string> HttpClient::create(
    const std::vector<asio::io_context*>& contexts, ClientOptions options) {
    CURLcode init = CURLE_OK;
    std::call_once(curl_once, [&] { init = curl_global_init(CURL_GLOBAL_ALL); });
    if (init != CURLE_OK) return std::unexpected(std::string(curl_easy_strerror(init)));
    std::vector<std::shared_ptr<Impl>> shards;
    for (auto* context : contexts) {
        auto impl = std::make_shared<Impl>(*context, options);
        impl->multi = curl_multi_init();
        if (!impl->multi) return std::unexpected(std::string("failed to create the HTTP client"));
        curl_multi_setopt(impl->multi, CURLMOPT_SOCKETFUNCTION, &Impl::on_socket);
        curl_multi_setopt(impl->multi, CURLMOPT_SOCKETDATA, impl.get());
        curl_multi_setopt(impl->multi, CURLMOPT_TIMERFUNCTION, &Impl::on_timer);
        curl_multi_setopt(impl->multi, CURLMOPT_TIMERDATA, impl.get());
        curl_multi_setopt(impl->multi, CURLMOPT_MAXCONNECTS, 256L);
        shards.push_back(std::move(impl));
    }
    return std::shared_ptr<HttpClient>(new HttpClient(std::move(shards)));
}

HttpClient::~HttpClient() = default;

asio::awaitable<std::expected<ClientResponse, HttpError>> HttpClient::post_json(
    std::string url, Headers headers, std::string body) {
    auto executor = co_await asio::this_coro::executor;
    // The shard of the worker this request runs on; another executor gets the first shard.
    auto& current = asio::query(executor, asio::execution::context);
    std::shared_ptr<Impl> shard = shards_.front();
    for (const auto& candidate : shards_) {
        if (static_cast<asio::execution_context*>(&candidate->context) == &current) shard = candidate;
    }
    auto t = std::make_shared<Transfer>(shard, executor);
    t->url = std::move(url);
    t->body = std::move(body);
    CURL* easy = curl_easy_init();
    if (!easy) {
        HttpError err;
        err.message = fmt::format("error sending request for url ({})", t->url);
        err.causes.push_back("failed to create a transfer");
        co_return std::unexpected(std::move(err));
    }
    t->easy = easy;
    const auto& o = shard->options;
    curl_easy_setopt(easy, CURLOPT_URL, t->url.c_str());
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, t->body.data());
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->body.size()));
    // curl copies a body through its upload buffer (64 KiB by default): a large body in few
    // sends needs a larger one, a small body none beyond the default.
    if (t->body.size() > 64 * 1024) {
        long size = static_cast<long>(std::min<std::size_t>(t->body.size(), 2 * 1024 * 1024));
        curl_easy_setopt(easy, CURLOPT_UPLOAD_BUFFERSIZE, size);
    }
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(o.timeout_secs * 1000));
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(o.connect_timeout_secs * 1000));
    curl_easy_setopt(easy, CURLOPT_MAXAGE_CONN, static_cast<long>(o.idle_secs));
    curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(easy, CURLOPT_TCP_KEEPIDLE, static_cast<long>(o.keepalive_secs));
    curl_easy_setopt(easy, CURLOPT_TCP_KEEPINTVL, static_cast<long>(o.keepalive_secs));
    curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, t->errbuf);
    curl_easy_setopt(easy, CURLOPT_PRIVATE, t.get());
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &Impl::open_socket);
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, shard.get());
    curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, &Impl::close_socket);
    curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, shard.get());
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Impl::on_header);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, t.get());
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Impl::on_write);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, t.get());
    // libcurl ignores an upper-case HTTP_PROXY (a CGI-era safeguard); honour it as the
    // lower-case one for plain-HTTP targets.
    if (t->url.starts_with("http://") && std::getenv("http_proxy") == nullptr) {
        if (const char* p = std::getenv("HTTP_PROXY"); p && *p) curl_easy_setopt(easy, CURLOPT_PROXY, p);
    }
    t->headers_list = curl_slist_append(t->headers_list, "Content-Type: application/json");
    // libcurl would otherwise wait a second for "100 Continue" on large bodies.
    t->headers_list = curl_slist_append(t->headers_list, "Expect:");
    for (const auto& h : headers) {
        std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
        t->headers_list = curl_slist_append(t->headers_list, line.c_str());
    }
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, t->headers_list);

    AbandonGuard guard{t};
    auto impl = shard;
    asio::dispatch(impl->strand, [impl, t] {
        if (t->abandoned) return;
        impl->transfers[t->easy] = t;
        curl_multi_add_handle(impl->multi, t->easy);
        impl->run_due_timeouts();
    });
    auto [ec, e] = co_await receive(*t);
    request_resume(t);
    if (ec || e.kind == Event::Kind::Fail) {
        HttpError err = ec ? HttpError{"error sending request", {"transfer abandoned"}} : std::move(e.error);
        co_return std::unexpected(std::move(err));
    }
    guard.t.reset();
    co_return ClientResponse(std::move(t), e.status, std::move(e.headers));
}

}  // namespace talvorin::net
