// The proxy with strict client limits against a recording fake upstream, for tests of
// hostile and broken clients.
#pragma once

#include <string>
#include <string_view>

#include "fakes/fake_model_server.hpp"
#include "support/proxy.hpp"
#include "support/raw.hpp"

namespace talvorin::test {

inline std::string post_head(std::size_t length, std::string_view extra = "") {
    return "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
           "application/json\r\nContent-Length: " +
           std::to_string(length) + "\r\n" + std::string(extra) + "\r\n";
}

inline const std::string kChat = R"({"model":"gpt-x","messages":[{"role":"user","content":"hi"}]})";

class Hostile : public ProxyTest {
protected:
    // Heads within 1 s, idle connections closed after 2 s, `body_timeout` for a body's pause;
    // `extra` adds server keys.
    void start_strict(const std::string& extra = "", int body_timeout = 1) {
        start("  upstream_url: \"" + remote_.url("/v1") +
              "\"\n  header_timeout_secs: 1\n  idle_timeout_secs: 2\n  body_timeout_secs: " +
              std::to_string(body_timeout) + "\n" + extra);
    }
    // A client time-out counted on /metrics, by kind.
    std::string timeouts(std::string_view kind) {
        auto text = get(url("/metrics")).body;
        std::string key = "talvorin_client_timeouts_total{kind=\"" + std::string(kind) + "\"} ";
        auto at = text.find(key);
        if (at == std::string::npos) return "?";
        return text.substr(at + key.size(), text.find('\n', at) - at - key.size());
    }
    fake::FakeModelServer remote_;
};

}  // namespace talvorin::test
