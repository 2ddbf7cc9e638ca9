// Holding a local stream until its first event.
#include "server/held_stream.hpp"

#include <memory>

namespace talvorin {

namespace {

// Replays the bytes already read, then reads on from the reply it owns.
class HeldBody : public net::ReplyBody {
public:
    HeldBody(net::ClientResponse inner, std::string held)
        : inner_(std::move(inner)), held_(std::move(held)) {}

    boost::asio::awaitable<std::variant<std::string, net::StreamEnd, HttpError>> next() override {
        // The exchange empties `held_`, so the bytes are given once; if none were held, the first
        // call goes straight to the inner reply.
        if (!held_.empty()) co_return std::exchange(held_, std::string());
        co_return co_await inner_.next();
    }

private:
    net::ClientResponse inner_;
    std::string held_;
};

}  // namespace

boost::asio::awaitable<HeldOpening> hold_until_first_event(net::ClientResponse& reply) {
    HeldOpening held;
    for (;;) {
        auto item = co_await reply.next();
        if (auto* chunk = std::get_if<std::string>(&item)) {
            // An event can be split across chunks, so the opening is judged on everything read so
            // far.
            held.bytes += *chunk;
            held.opening = read_opening(held.bytes, false);
            if (held.opening.kind != StreamOpening::Kind::NeedMore) co_return held;
            continue;
        }
        if (auto* failure = std::get_if<HttpError>(&item)) {
            // Bytes read before the failure stay in `held.bytes`.
            held.failure = std::move(*failure);
            co_return held;
        }
        // The `true` marks the end of the body: no further bytes can complete an event.
        held.opening = read_opening(held.bytes, true);
        co_return held;
    }
}

net::ClientResponse with_held(net::ClientResponse reply, std::string held) {
    // Status and headers must be taken before `reply` is moved into the new body.
    int status = reply.status();
    net::Headers headers = reply.take_headers();
    return net::ClientResponse(std::make_unique<HeldBody>(std::move(reply), std::move(held)),
                               status, std::move(headers));
}

}  // namespace talvorin
