// The client's coroutine side. Each shard is one multi handle on one worker context, which a
// single thread runs: all curl calls and callbacks of a shard happen on that thread (requests
// from that worker call in directly, others post to it). curl's callbacks hand results to the
// requests through channels, whose completions are always queued: a request never resumes
// inside curl.
#include "net/http_client.hpp"

#include <fmt/format.h>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/this_coro.hpp>
#include <cstdlib>
#include <mutex>

#include "host_port.hpp"
#include "net/coro.hpp"
#include "net/curl_shard.hpp"
#include "net/h1_client.hpp"

namespace talvorin::net {

namespace {

// curl_global_init is meant to run once per process, however many clients are created; callers
// racing through create() wait here until the first has finished.
std::once_flag curl_once;

// The next event: taken at once when one is waiting (no trip through the scheduler), else
// awaited.
asio::awaitable<std::tuple<boost::system::error_code, Event>> receive(Transfer& t) {
    std::optional<std::tuple<boost::system::error_code, Event>> ready;
    // try_receive calls this handler before it returns, or not at all, so capturing the local by
    // reference is sound and an empty `ready` means that no event was waiting.
    t.channel.try_receive(
        [&](boost::system::error_code ec, Event e) { ready.emplace(ec, std::move(e)); });
    if (ready) co_return std::move(*ready);
    auto result = co_await t.channel.async_receive(kToken);
    // A wait ended by the request's cancellation (its client went away) unwinds the request.
    if (std::get<0>(result)) co_await throw_if_cancelled();
    co_return result;
}

// Abandons the transfer when the waiting request goes away before the head arrives.
struct AbandonGuard {
    std::shared_ptr<Transfer> t;
    // Runs on every way out of start() that leaves `t` set: a failed first event, or an exception
    // or destruction while waiting. start() clears `t` once a reply object takes over.
    ~AbandonGuard() {
        if (t) request_abandon(t);
    }
};

// A reply carried by a curl transfer: its body events come through the transfer's channel.
class CurlReply final : public ReplyBody {
public:
    explicit CurlReply(std::shared_ptr<Transfer> transfer) : transfer_(std::move(transfer)) {}
    // Dropping a reply at any point, even with its body half read, gives up the transfer behind
    // it.
    ~CurlReply() override { request_abandon(transfer_); }

    asio::awaitable<std::variant<std::string, StreamEnd, HttpError>> next() override {
        auto [ec, e] = co_await receive(*transfer_);
        // Follows every receive, before the event is examined, just as start() does after the
        // first one.
        request_resume(transfer_);
        // An error here means the channel gave no event, so there is no error from curl to pass on
        // and one is built, marked as a body error.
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
            // start() has already taken the head, so another one carries no body bytes: it becomes
            // an empty chunk, which readers append without effect.
            case Event::Kind::Head: break;
        }
        co_return std::string{};
    }

private:
    std::shared_ptr<Transfer> transfer_;
};

}  // namespace

// Collects the body through next() until its end. On any failure the part read so far is discarded
// and only the error is returned.
asio::awaitable<std::expected<std::string, HttpError>> ClientResponse::read_all(std::size_t limit) {
    std::string body;
    for (;;) {
        auto item = co_await next();
        if (auto* chunk = std::get_if<std::string>(&item)) {
            // body.size() never exceeds the limit, so the subtraction cannot wrap. With a limit of
            // 10 and 8 bytes held, a chunk of 2 is accepted and one of 3 is refused before it is
            // appended.
            if (chunk->size() > limit - body.size()) {
                HttpError err;
                err.message = "error reading a body from connection";
                err.causes.push_back(fmt::format("body longer than {} bytes", limit));
                err.body = true;
                co_return std::unexpected(std::move(err));
            }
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
        // The callbacks get the Impl as a raw pointer, which stays valid when the shared_ptr is
        // moved into `shards` because the object itself does not move.
        curl_multi_setopt(impl->multi, CURLMOPT_SOCKETFUNCTION, &Impl::on_socket);
        curl_multi_setopt(impl->multi, CURLMOPT_SOCKETDATA, impl.get());
        curl_multi_setopt(impl->multi, CURLMOPT_TIMERFUNCTION, &Impl::on_timer);
        curl_multi_setopt(impl->multi, CURLMOPT_TIMERDATA, impl.get());
        curl_multi_setopt(impl->multi, CURLMOPT_MAXCONNECTS, 256L);
        shards.push_back(std::move(impl));
    }
    // Read once, at creation: later changes to the environment have no effect on this client. A
    // variable set to an empty string counts as unset.
    bool proxied = false;
    for (const char* name : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) {
        const char* value = std::getenv(name);
        proxied = proxied || (value != nullptr && *value != '\0');
    }
    return std::shared_ptr<HttpClient>(new HttpClient(std::move(shards), options, proxied));
}

HttpClient::~HttpClient() = default;

// These two hand over start's own awaitable: no frame of their own for each request.
asio::awaitable<std::expected<ClientResponse, HttpError>> HttpClient::post_json(
    std::string_view url, const Headers& headers, std::string body,
    std::optional<RequestLimits> limits) {
    return start(url, headers, std::move(body), "POST", limits);
}

asio::awaitable<std::expected<ClientResponse, HttpError>> HttpClient::send(std::string_view method,
                                                                           std::string_view url,
                                                                           const Headers& headers,
                                                                           std::string body,
                                                                           RequestLimits limits) {
    return start(url, headers, std::move(body), method, limits);
}

asio::awaitable<std::expected<ClientResponse, HttpError>> HttpClient::get(std::string_view url,
                                                                          const Headers& headers,
                                                                          RequestLimits limits) {
    return start(url, headers, {}, "GET", limits);
}

asio::awaitable<std::expected<ClientResponse, HttpError>> HttpClient::start(
    std::string_view url, const Headers& headers, std::string body, std::string_view method,
    std::optional<RequestLimits> limits) {
    const auto& o = options_;
    const RequestLimits l =
        limits.value_or(RequestLimits{o.timeout_secs, o.connect_timeout_secs, 0, 0});
    if (!proxied_) {
        // The shard of the worker this request runs on.
        for (const auto& shard : shards_) {
            if (!shard->context.get_executor().running_in_this_thread()) continue;
            if (auto target = shard->http_target(url)) {
                H1Options h1{o.idle_secs, o.keepalive_secs};
                return h1_exchange(shard->context, h1, std::move(target), url, method, headers,
                                   std::move(body), l);
            }
            break;
        }
    }
    return start_curl(url, headers, std::move(body), method, l);
}

asio::awaitable<std::expected<ClientResponse, HttpError>> HttpClient::start_curl(
    std::string_view url, const Headers& headers, std::string body, std::string_view method,
    RequestLimits limits) {
    auto executor = co_await asio::this_coro::executor;
    // The shard of the worker this request runs on; another executor gets the first shard.
    auto& current = asio::query(executor, asio::execution::context);
    std::shared_ptr<Impl> shard;
    for (const auto& candidate : shards_) {
        if (static_cast<asio::execution_context*>(&candidate->context) == &current)
            shard = candidate;
    }
    const RequestLimits l = limits;
    if (!shard) shard = shards_.front();
    auto t = std::make_shared<Transfer>(shard, executor);
    t->url = std::string(url);
    t->body = std::move(body);
    t->method = std::string(method);
    t->limits = l;
    CURL* easy = shard->prepare(*t, headers);
    if (!easy) {
        HttpError err;
        err.message = fmt::format("error sending request for url ({})", redact_userinfo(t->url));
        err.causes.push_back("failed to create a transfer");
        co_return std::unexpected(std::move(err));
    }
    AbandonGuard guard{t};
    auto impl = shard;
    asio::dispatch(impl->strand, [impl, t] {
        if (t->abandoned) return;
        impl->watch(*t);
        impl->transfers[t->easy] = t;
        curl_multi_add_handle(impl->multi, t->easy);
        impl->run_due_timeouts();
    });
    auto [ec, e] = co_await receive(*t);
    request_resume(t);
    if (ec || e.kind == Event::Kind::Fail) {
        HttpError err =
            ec ? HttpError{"error sending request", {"transfer abandoned"}} : std::move(e.error);
        co_return std::unexpected(std::move(err));
    }
    guard.t.reset();
    co_return ClientResponse(std::make_unique<CurlReply>(std::move(t)), e.status,
                             std::move(e.headers));
}

}  // namespace talvorin::net
