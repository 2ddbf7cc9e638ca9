// The general parser's reading of a request or reply head, to hold the plain-head reader to
// it: every head the plain reader takes must be taken by the general parser and read the same
// way (method or status, target, version, fields, body length, keep-alive, Expect, head size).
// Used by the unit test and the fuzz target.
#pragma once

#include <boost/beast/http.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "ascii.hpp"
#include "net/h1_head.hpp"

namespace talvorin::test {

namespace h1ref {

namespace beast = boost::beast;
namespace http = beast::http;
using View = beast::string_view;

template <bool IsRequest>
class Parser final : public http::basic_parser<IsRequest> {
public:
    net::Request req;  // a reply's fields go in req.headers
    int status = 0;
    int version = 0;
    bool expects_continue = false;

private:
    bool saw_expect_ = false;
    void on_request_impl(http::verb, View method, View target, int v, beast::error_code&) override {
        req.method.assign(method.data(), method.size());
        req.target.assign(target.data(), target.size());
        version = v;
    }
    void on_response_impl(int code, View, int v, beast::error_code&) override {
        status = code;
        version = v;
    }
    void on_field_impl(http::field f, View name, View value, beast::error_code&) override {
        if (f == http::field::expect && !std::exchange(saw_expect_, true))
            expects_continue = beast::iequals(value, "100-continue");
        std::string_view n(name.data(), name.size());
        // The server keeps request names in lower case, the client a reply's as sent.
        req.headers.push_back({IsRequest ? ascii::lower(n) : std::string(n),
                               std::string(value.data(), value.size())});
    }
    void on_header_impl(beast::error_code&) override {}
    void on_body_init_impl(const boost::optional<std::uint64_t>&, beast::error_code&) override {}
    std::size_t on_body_impl(View body, beast::error_code&) override { return body.size(); }
    void on_chunk_header_impl(std::uint64_t, View, beast::error_code&) override {}
    std::size_t on_chunk_body_impl(std::uint64_t, View body, beast::error_code&) override {
        return body.size();
    }
    void on_finish_impl(beast::error_code&) override {}
};

// Runs the general parser over `data`; "" and the parser when it read a whole head, else why.
template <bool IsRequest>
std::string parse(std::string_view data, std::size_t limit, Parser<IsRequest>& parser,
                  std::size_t& used) {
    parser.header_limit(static_cast<std::uint32_t>(limit));
    // As the server and the client set it: a large Content-Length is theirs to refuse, after
    // the head, not the head's reading.
    parser.body_limit(boost::none);
    parser.eager(false);
    beast::error_code ec;
    used = parser.put(boost::asio::buffer(data.data(), data.size()), ec);
    if (ec) return "the general parser refused it: " + ec.message();
    if (!parser.is_header_done()) return "the general parser wants more of it";
    return {};
}

inline std::string fields_differ(const net::Headers& plain, const net::Headers& general) {
    if (plain.size() != general.size()) {
        return "fields: " + std::to_string(plain.size()) + " against " +
               std::to_string(general.size());
    }
    for (std::size_t i = 0; i < plain.size(); ++i) {
        if (plain[i].name != general[i].name || plain[i].value != general[i].value) {
            return "field " + std::to_string(i) + ": " + plain[i].name + ": " + plain[i].value +
                   " against " + general[i].name + ": " + general[i].value;
        }
    }
    return {};
}

}  // namespace h1ref

// Nothing when the plain reader declines the request head; "" when it takes it and reads it
// as the general parser does; what differs otherwise.
inline std::optional<std::string> plain_request_differs(std::string_view data, std::size_t limit) {
    net::Request fast;
    auto head = net::read_plain_head(data, limit, fast);
    if (!head) return std::nullopt;
    h1ref::Parser<true> ref;
    std::size_t used = 0;
    if (auto refused = h1ref::parse(data, limit, ref, used); !refused.empty()) return refused;
    auto length = ref.content_length();
    if (used != head->size) return "head size";
    if (fast.method != ref.req.method || fast.target != ref.req.target) return "request line";
    if (static_cast<int>(head->version) != ref.version) return "version";
    if (head->content_length.has_value() != length.has_value() ||
        (length && *length != *head->content_length))
        return "content length";
    if (head->keep_alive != ref.keep_alive()) return "keep-alive";
    if (head->expects_continue != ref.expects_continue) return "expect";
    return h1ref::fields_differ(fast.headers, ref.req.headers);
}

// The same for a reply head.
inline std::optional<std::string> plain_reply_differs(std::string_view data, std::size_t limit) {
    net::Headers fast;
    auto head = net::read_plain_reply(data, limit, fast);
    if (!head) return std::nullopt;
    h1ref::Parser<false> ref;
    std::size_t used = 0;
    if (auto refused = h1ref::parse(data, limit, ref, used); !refused.empty()) return refused;
    auto length = ref.content_length();
    if (used != head->size) return "head size";
    if (head->status != ref.status) return "status";
    if (static_cast<int>(head->version) != ref.version) return "version";
    if (!length || *length != head->content_length) return "content length";
    if (head->keep_alive != ref.keep_alive()) return "keep-alive";
    return h1ref::fields_differ(fast, ref.req.headers);
}

}  // namespace talvorin::test
