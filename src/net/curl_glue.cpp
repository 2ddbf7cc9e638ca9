// Sockets and timers for curl's multi interface: Asio owns the sockets (opened and closed
// through curl's callbacks) and watches them for curl, and one timer per shard stands for
// curl's. Everything here runs on the shard's thread.
#include <unistd.h>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include "net/curl_shard.hpp"

namespace talvorin::net {

using asio::ip::tcp;

// A socket curl uses: ours when curl opened it through us, else a dup of curl's own
// descriptor (the threaded resolver's wake-up pair), watched but never used for I/O.
struct CurlSocket {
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

HttpClient::Impl::~Impl() {
    for (auto& [fd, w] : sockets) w->close();
    if (multi) curl_multi_cleanup(multi);
}

// Runs the time-outs curl asked for during its last call; curl must not be re-entered
// from inside its own timer callback, so they wait until that call has returned.
void HttpClient::Impl::run_due_timeouts() {
    do {
        while (timeout_due) {
            timeout_due = false;
            int running = 0;
            curl_multi_socket_action(multi, CURL_SOCKET_TIMEOUT, 0, &running);
        }
        finish_done();  // removing finished transfers may ask for another time-out
    } while (timeout_due);
}

curl_socket_t HttpClient::Impl::open_socket(void* clientp, curlsocktype purpose,
                                            curl_sockaddr* addr) {
    auto* self = static_cast<Impl*>(clientp);
    if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKET_BAD;
    auto sock = std::make_unique<tcp::socket>(self->context);
    boost::system::error_code ec;
    sock->open(addr->family == AF_INET6 ? tcp::v6() : tcp::v4(), ec);
    if (ec) return CURL_SOCKET_BAD;
    curl_socket_t fd = sock->native_handle();
    auto w = std::make_shared<CurlSocket>();
    w->socket = std::move(sock);
    if (auto it = self->sockets.find(fd); it != self->sockets.end()) it->second->close();
    self->sockets[fd] = w;
    return fd;
}

int HttpClient::Impl::close_socket(void* clientp, curl_socket_t fd) {
    auto* self = static_cast<Impl*>(clientp);
    auto it = self->sockets.find(fd);
    if (it == self->sockets.end() || !it->second->socket) return ::close(fd);
    it->second->close();
    self->sockets.erase(it);
    return 0;
}

int HttpClient::Impl::on_socket(CURL*, curl_socket_t fd, int what, void* userp, void*) {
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
        auto w = std::make_shared<CurlSocket>();
        w->foreign = std::make_unique<asio::posix::stream_descriptor>(self->context, copy);
        it = self->sockets.emplace(fd, w).first;
    }
    it->second->want = what;
    self->arm(fd, it->second);
    return 0;
}

void HttpClient::Impl::arm(curl_socket_t fd, const std::shared_ptr<CurlSocket>& w) {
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

void HttpClient::Impl::on_ready(curl_socket_t fd, const std::shared_ptr<CurlSocket>& w, int poll,
                                int select, boost::system::error_code ec) {
    if (w->closed || ec == asio::error::operation_aborted) return;
    if (!(w->want & poll)) return;
    int running = 0;
    curl_multi_socket_action(multi, fd, ec ? CURL_CSELECT_ERR : select, &running);
    run_due_timeouts();
    arm(fd, w);
}

int HttpClient::Impl::on_timer(CURLM*, long timeout_ms, void* userp) {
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

void HttpClient::Impl::on_timeout() {
    int running = 0;
    curl_multi_socket_action(multi, CURL_SOCKET_TIMEOUT, 0, &running);
    run_due_timeouts();
}

}  // namespace talvorin::net
