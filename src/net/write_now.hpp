// Writing without a trip through the scheduler. A socket usually takes a request or a reply
// whole at once, so the write is tried in place; only what the socket does not take waits for
// it. Each awaited completion costs a pass through the worker's queue (and often a poll of the
// reactor); most writes need none.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>

#include "net/coro.hpp"

namespace talvorin::net {

// Writes all of `buffers`; `socket` is in non-blocking mode (set once when it was opened).
// `waiting(true)` runs before the socket is awaited and again after each part it takes,
// `waiting(false)` once all is written: a caller times a client that stops reading by it.
template <class Buffers, class Waiting>
boost::asio::awaitable<boost::system::error_code> write_now(boost::asio::ip::tcp::socket& socket,
                                                            const Buffers& buffers,
                                                            Waiting waiting) {
    namespace asio = boost::asio;
    boost::system::error_code ec;
    std::size_t n = socket.write_some(buffers, ec);
    if (!ec && n == asio::buffer_size(buffers)) co_return ec;
    if (ec && ec != asio::error::would_block && ec != asio::error::try_again) co_return ec;
    boost::beast::buffers_suffix<Buffers> rest(buffers);
    rest.consume(ec ? 0 : n);
    while (asio::buffer_size(rest) > 0) {
        waiting(true);
        auto [wec, written] = co_await socket.async_write_some(rest, kToken);
        if (wec) co_return wec;
        rest.consume(written);
    }
    waiting(false);
    co_return boost::system::error_code{};
}

template <class Buffers>
boost::asio::awaitable<boost::system::error_code> write_now(boost::asio::ip::tcp::socket& socket,
                                                            const Buffers& buffers) {
    return write_now(socket, buffers, [](bool) {});
}

}  // namespace talvorin::net
