// One transfer on a shard: its easy handle, the head and body callbacks that hand events to
// the waiting request, and its end.
#include <fmt/format.h>
#include <algorithm>
#include <boost/asio/dispatch.hpp>
#include <cstdlib>
#include <cstring>

#include "host_port.hpp"
#include "net/curl_shard.hpp"
#include "seconds.hpp"

namespace talvorin::net {
namespace {

// A body is JSON unless its headers say otherwise (a passed-through upload names its own).
curl_slist* header_list(bool sends_body, const Headers& headers) {
    // Content type and the emptied Expect go in only when a body is sent; the caller's headers
    // follow in their own order. libcurl copies each string into the list, so the temporary line
    // may die at once, but the list itself belongs to the caller.
    curl_slist* list = nullptr;
    if (sends_body) {
        if (!find_header(headers, "content-type")) {
            list = curl_slist_append(list, "Content-Type: application/json");
        }
        // libcurl would otherwise wait a second for "100 Continue" on large bodies.
        list = curl_slist_append(list, "Expect:");
    }
    for (const auto& h : headers) {
        // libcurl reads "X-Tag:" as an order to leave that header out, so an empty value is
        // written as "X-Tag;", which sends the header with nothing after its colon.
        std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
        list = curl_slist_append(list, line.c_str());
    }
    return list;
}

}  // namespace

// Stores the handle in the transfer and gives curl raw pointers into both, so the transfer must
// neither move nor die before release() cleans the handle up.
CURL* HttpClient::Impl::prepare(Transfer& transfer, const Headers& headers) {
    CURL* easy = curl_easy_init();
    if (!easy) return nullptr;
    Transfer* t = &transfer;
    t->easy = easy;
    const auto& o = options;
    curl_easy_setopt(easy, CURLOPT_URL, t->url.c_str());
    const bool get = t->method == "GET";
    // A POST counts as sending a body even when it is empty; other methods except GET do so only
    // with bytes to send. A DELETE with no body therefore gets no default content type.
    const bool sends_body = !get && (t->method == "POST" || !t->body.empty());
    if (get) {
        curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    } else if (sends_body) {
        curl_easy_setopt(easy, CURLOPT_POST, 1L);
        // curl keeps this pointer and doesn't copy the bytes, so the body must stay unchanged
        // until the handle is gone. The explicit size lets it hold zero bytes.
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, t->body.data());
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(t->body.size()));
    }
    // This replaces only the method word; how the request runs was chosen above. A PUT with a body
    // goes through curl's POST path under its own name.
    if (t->method != "GET" && t->method != "POST") {
        curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, t->method.c_str());
    }
    // curl copies a body through its upload buffer (64 KiB by default): a large body in few
    // sends needs a larger one, a small body none beyond the default.
    if (t->body.size() > 64 * 1024) {
        // The size follows the body up to 2 MiB: a 100 KiB body gets 102400 bytes, a 5 MiB one
        // 2097152.
        long size = static_cast<long>(std::min<std::size_t>(t->body.size(), 2 * 1024 * 1024));
        curl_easy_setopt(easy, CURLOPT_UPLOAD_BUFFERSIZE, size);
    }
    // Keeps libcurl from using signals for its time-outs, which would be unsound in a process with
    // several threads.
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    const auto& l = t->limits;
    auto ms = [](std::uint64_t secs) { return static_cast<long>(milliseconds_of(secs).count()); };
    // To curl a zero here means no overall limit, whereas a zero connect limit selects its
    // built-in default of 300 seconds.
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, ms(l.total_secs));
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, ms(l.connect_secs));
    curl_easy_setopt(easy, CURLOPT_MAXAGE_CONN, static_cast<long>(o.idle_secs));
    curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(easy, CURLOPT_TCP_KEEPIDLE, static_cast<long>(o.keepalive_secs));
    curl_easy_setopt(easy, CURLOPT_TCP_KEEPINTVL, static_cast<long>(o.keepalive_secs));
    // Without this a proxy's answer to CONNECT would reach on_header, and its "200" with the blank
    // line after it would be emitted as the reply's head.
    curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, t->errbuf);
    curl_easy_setopt(easy, CURLOPT_PRIVATE, t);
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &Impl::open_socket);
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, this);
    curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, &Impl::close_socket);
    curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, this);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Impl::on_header);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, t);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Impl::on_write);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, t);
    // libcurl ignores an upper-case HTTP_PROXY (a CGI-era safeguard); honour it as the
    // lower-case one for plain-HTTP targets.
    if (t->url.starts_with("http://") && std::getenv("http_proxy") == nullptr) {
        // A lower-case variable that is set, even to nothing, wins. An empty upper-case one is
        // skipped because an empty proxy string would tell curl to use no proxy at all.
        if (const char* p = std::getenv("HTTP_PROXY"); p && *p)
            curl_easy_setopt(easy, CURLOPT_PROXY, p);
    }
    // The list must outlive the handle, as curl only refers to it; the transfer's destructor frees
    // it.
    t->headers_list = header_list(sends_body, headers);
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, t->headers_list);
    return easy;
}

// Called once for each header line. Returning anything but the full length would make curl fail
// the transfer, so lines that are skipped still report it.
std::size_t HttpClient::Impl::on_header(char* buf, std::size_t size, std::size_t n, void* userp) {
    auto* t = static_cast<Transfer*>(userp);
    std::size_t len = size * n;
    std::string_view line(buf, len);
    if (t->head_sent) return len;  // trailers
    if (line.starts_with("HTTP/")) {
        auto sp = line.find(' ');
        // For "HTTP/1.1 200 OK" the space is at 8 and the three characters from 9 give 200; for
        // "HTTP/2 204" they start at 7. A line without a space gives 0.
        t->status = sp == std::string_view::npos
                        ? 0
                        : std::atoi(std::string(line.substr(sp + 1, 3)).c_str());
        // Every status line starts a new head, so the fields of an interim answer such as 103
        // don't leak into the final one.
        t->headers.clear();
        return len;
    }
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.empty()) {
        // The blank line ends a head, but one below 200 is only interim and the real one is still
        // to come.
        if (t->status >= 200) t->emit_head();
        return len;
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return len;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
        value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    t->headers.push_back({std::string(line.substr(0, colon)), std::string(value)});
    return len;
}

std::size_t HttpClient::Impl::on_write(char* buf, std::size_t size, std::size_t n, void* userp) {
    auto* t = static_cast<Transfer*>(userp);
    std::size_t len = size * n;
    // Does nothing if the head has gone out already; otherwise it puts the head in the backlog
    // ahead of these bytes.
    t->emit_head();
    // Older events must leave first, or data could overtake a head still waiting for room in the
    // channel.
    if (!t->flush_backlog()) {
        t->paused = true;
        t->body_progress();
        return CURL_WRITEFUNC_PAUSE;
    }
    Event e;
    e.kind = Event::Kind::Data;
    e.data.assign(buf, len);
    // A chunk that finds no room is not put in the backlog: curl offers it again, and a stored
    // copy would reach the consumer twice.
    if (!t->try_deliver(e)) {
        t->paused = true;
        t->body_progress();
        return CURL_WRITEFUNC_PAUSE;  // curl hands the same bytes again after the resume
    }
    // Each delivered chunk starts the idle limit afresh.
    t->body_progress();
    return len;
}

void TransferWatch::expire(TimeoutKind kind) {
    // The call ends in release(), which destroys this watch, so nothing here may touch a member
    // after it.
    impl_.expire(t_, kind);
}

void HttpClient::Impl::watch(Transfer& t) {
    if (t.limits.first_byte_secs == 0 && t.limits.idle_secs == 0) return;
    // The watch is created even when only the idle limit is set: nothing is armed yet, but
    // body_progress() needs it once the head arrives.
    t.watch.emplace(context, *this, t);
    if (t.limits.first_byte_secs > 0) {
        t.watch->expect(TimeoutKind::Header, std::chrono::seconds(t.limits.first_byte_secs));
    }
}

void HttpClient::Impl::expire(Transfer& t, TimeoutKind kind) {
    auto it = transfers.find(t.easy);
    // A released transfer has a null handle and is no longer in the map, so a late expiry ends
    // here.
    if (it == transfers.end()) return;
    auto keep = it->second;  // releasing drops the shard's reference
    HttpError err;
    err.timeout = true;
    err.body = t.head_sent;
    if (t.head_sent) {
        err.message = "error reading a body from connection";
        err.causes.push_back(
            fmt::format("Operation timed out: no reply bytes for {} s", t.limits.idle_secs));
    } else {
        err.message = fmt::format("error sending request for url ({})", redact_userinfo(t.url));
        err.causes.push_back(fmt::format("Operation timed out: no reply head within {} s",
                                         t.limits.first_byte_secs));
    }
    (void)kind;
    Event e;
    e.kind = Event::Kind::Fail;
    e.error = std::move(err);
    t.emit(std::move(e));
    release(t);
    run_due_timeouts();
}

void HttpClient::Impl::finish_done() {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
        if (msg->msg != CURLMSG_DONE) continue;
        auto it = transfers.find(msg->easy_handle);
        if (it == transfers.end()) continue;
        // A reference of our own, since release() erases the one in the map.
        auto t = it->second;
        CURLcode rc = msg->data.result;
        if (rc == CURLE_OK) {
            // Covers a success for which on_header emitted no head: the consumer still gets a Head
            // before Done, with the status curl recorded.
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
            // Must come before release(), because describe() questions the easy handle.
            e.error = describe(*t, rc);
            t->emit(std::move(e));
        }
        // This also invalidates the message just read, hence the result code copied out above. An
        // event left in the backlog survives the handle, and resume() can still deliver it.
        release(*t);
    }
}

// Sorts curl's result into the error's flags. A time-out counts as a connect failure only if curl
// recorded no connect time and no head was emitted; after the head, anything but a decoding error
// is a body failure.
HttpError HttpClient::Impl::describe(Transfer& t, CURLcode rc) {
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
        err.message = fmt::format("error sending request for url ({})", redact_userinfo(t.url));
    }
    // The transfer's buffer holds curl's more specific text; if curl left it empty, the general
    // text for the code stands in.
    std::string detail = t.errbuf[0] ? std::string(t.errbuf) : curl_easy_strerror(rc);
    err.causes.push_back(std::move(detail));
    if (os_errno != 0) {
        err.causes.push_back(
            fmt::format("{} (os error {})", std::strerror(static_cast<int>(os_errno)), os_errno));
    }
    return err;
}

// Runs on the shard's thread and may be repeated: the null handle stops a second pass. Callers
// must hold their own reference, as the erase may drop the last other one while `t` is still in
// use.
void HttpClient::Impl::release(Transfer& t) {
    t.watch.reset();
    if (!t.easy) return;
    // libcurl requires a handle to leave its multi before it is cleaned up.
    curl_multi_remove_handle(multi, t.easy);
    curl_easy_cleanup(t.easy);
    transfers.erase(t.easy);
    t.easy = nullptr;
}

void HttpClient::Impl::resume(const std::shared_ptr<Transfer>& t) {
    // Lowered before the flush, so that a flush which again finds the channel full can raise it
    // for the next round.
    t->wants_resume.store(false);
    if (!t->flush_backlog()) return;
    if (t->paused && t->easy) {
        // Cleared before curl is resumed, because on_write may run inside that call and pause the
        // transfer again; clearing it afterwards would wipe out the new pause.
        t->paused = false;
        t->body_progress();
        curl_easy_pause(t->easy, CURLPAUSE_CONT);  // may deliver data right here
        run_due_timeouts();
    }
}

void HttpClient::Impl::abandon(const std::shared_ptr<Transfer>& t) {
    t->abandoned = true;
    release(*t);
    // The channel closes only after the handle is gone, so no curl callback can deliver into it
    // any more.
    t->channel.close();
    run_due_timeouts();
}

void request_resume(const std::shared_ptr<Transfer>& t) {
    if (!t->wants_resume.load()) return;
    auto impl = t->impl;
    // The handler holds both the shard and the transfer until it has run, even if the requesting
    // side lets go of them first.
    asio::dispatch(impl->strand, [impl, t] { impl->resume(t); });
}

void request_abandon(const std::shared_ptr<Transfer>& t) {
    auto impl = t->impl;
    // On the shard's own thread this runs before the call returns; from another thread the
    // transfer may go on for a while.
    asio::dispatch(impl->strand, [impl, t] { impl->abandon(t); });
}

}  // namespace talvorin::net
