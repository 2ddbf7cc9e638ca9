// The listening server: HTTP/1.1 with keep-alive, and cleartext HTTP/2 for connections that
// open with the HTTP/2 preface, on one listener.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <expected>
#include <memory>
#include <vector>

#include "error.hpp"
#include "net/http.hpp"

namespace talvorin::net {

class HttpServer {
public:
    // Binds and listens on `endpoint`; the failure is the operating system's.
    // Connections are handed to `workers` in turn (the listener's context when empty); each
    // worker context must be run by a single thread.
    static std::expected<std::unique_ptr<HttpServer>, IoError> bind(
        boost::asio::io_context& context, const boost::asio::ip::tcp::endpoint& endpoint,
        Service service, std::vector<boost::asio::io_context*> workers = {});

    // Starts accepting connections on the context.
    void start();
    boost::asio::ip::tcp::endpoint local_endpoint() const;
    // The service for connections accepted from now on (those open keep theirs).
    void set_service(Service service);
    // Closes the listener; open connections go on.
    void stop_accepting();
    // Closes the listener and tells every open connection that the process stops: idle ones
    // close, busy ones close after their answer, HTTP/2 ones get a goodbye.
    void drain();

private:
    HttpServer(boost::asio::ip::tcp::acceptor acceptor, std::shared_ptr<const Service> handler,
               std::vector<boost::asio::io_context*> workers)
        : acceptor_(std::move(acceptor)),
          handler_(std::move(handler)),
          workers_(std::move(workers)) {}

    boost::asio::ip::tcp::acceptor acceptor_;
    std::shared_ptr<const Service> handler_;
    std::vector<boost::asio::io_context*> workers_;
};

}  // namespace talvorin::net
