// One HTTP/1.1 client connection: its socket under the watchdog, the watch for a client that
// hangs up while its request is served, and its share of the body budget.
#pragma once

#include <sys/socket.h>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cerrno>
#include <memory>

#include "logging.hpp"
#include "net/body_pace.hpp"
#include "net/http.hpp"
#include "net/watchdog.hpp"

namespace talvorin::net {

// Watches a connection while its request is served: when the client closes it (rather than
// sending more), the session's cancellation signal fires, which ends the upstream transfer.
struct HangUpWatch {
    boost::asio::cancellation_signal* signal;
    bool active = false;
    const BodyStream* body = nullptr;  // the streamed reply being written, if any

    void arm(boost::asio::ip::tcp::socket& socket, const std::shared_ptr<HangUpWatch>& self) {
        using boost::asio::ip::tcp;
        active = true;
        socket.async_wait(tcp::socket::wait_read, [self, &socket](boost::system::error_code ec) {
            // Inactive: the request was served (or the session ended) before this ran.
            if (ec || !self->active) return;
            self->active = false;
            char probe;
            auto n = ::recv(socket.native_handle(), &probe, 1, MSG_PEEK | MSG_DONTWAIT);
            // Bytes of a pipelined request are not a hang-up; nor is a spurious wake-up.
            if (n > 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))) return;
            // A stream whose final event went out was delivered: its upstream is ended all
            // the same, but nothing was cancelled.
            if (!self->body || !self->body->complete()) {
                count_cancelled_request();
                logging::debug(logging::kServer, "Client went away: cancelling its request");
            }
            self->signal->emit(boost::asio::cancellation_type::terminal);
        });
    }
    void disarm(boost::asio::ip::tcp::socket& socket) {
        if (!std::exchange(active, false)) return;
        boost::system::error_code ignored;
        socket.cancel(ignored);
    }
};

// A connection's socket under the watchdog: when the awaited bytes do not come in time the
// socket is closed, which ends whatever read was waiting on it. A body that falls below its
// least rate is only interrupted instead, so that it can be answered 408.
class H1Connection final : public Watched {
public:
    H1Connection(boost::asio::ip::tcp::socket s, std::shared_ptr<HangUpWatch> watch,
                 std::shared_ptr<const Service> service);

    boost::asio::ip::tcp::socket socket;
    std::shared_ptr<HangUpWatch> hang_up;
    std::shared_ptr<const Service> service;
    std::shared_ptr<BodyBudget::Client> client;  // none without a budget
    bool idle = false;                           // waiting for a request that has not begun
    bool too_slow = false;                       // the body being read fell below its least rate
    bool watched = false;  // the hang-up watch was armed for the request being served
    BodyPace pace;         // of the body being read

    // Around every wait for the client to take reply bytes.
    void sending(bool waiting);
    // A request is being served: its hang-up is watched from the next tick.
    void serving() {
        watched = false;
        expect_next_tick(TimeoutKind::Served);
    }

protected:
    void expire(TimeoutKind kind) override;
    void drain() override;

private:
    OpenConnection open_;
};

}  // namespace talvorin::net
