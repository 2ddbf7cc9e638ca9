// The real proxy binary started on a free loopback port with a generated configuration.
#pragma once

#include <gtest/gtest.h>
#include <csignal>
#include <memory>
#include <string>
#include <thread>

#include "support/http.hpp"
#include "support/process.hpp"

namespace talvorin::test {

class ProxyTest : public ::testing::Test {
protected:
    // `yaml` is appended after the server section's bind line (indent its keys to add
    // server keys, or start new sections at column 0).
    // Without `upstreams` of its own the configuration gets none: the built-in one is a real
    // provider, and tests talk to loopback only.
    void start(const std::string& yaml = "") {
        port_ = free_port();
        std::string own = yaml.find("upstreams:") == std::string::npos ? "upstreams: []\n" : "";
        dir_.write("talvorin.yaml",
                   "server:\n  bind: \"127.0.0.1:" + std::to_string(port_) + "\"\n" + yaml + own);
        proc_ = std::make_unique<Process>(std::vector<std::string>{TALVORIN_BIN}, dir_.path(),
                                          std::vector<std::string>{"NO_COLOR=1"});
        for (int i = 0; i < 250; ++i) {
            if (get(url("/health")).status == 200) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        FAIL() << "proxy did not start: " << proc_->out() << proc_->err();
    }
    void TearDown() override {
        if (proc_) proc_->kill(SIGKILL);
    }
    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }
    HttpReply chat(const std::string& body, std::vector<std::string> headers = {},
                   const std::string& type = "application/json") {
        headers.push_back("Content-Type: " + type);
        return http({"POST", url("/v1/chat/completions"), headers, body, false});
    }
    // A JSON POST to any path (a query string included).
    HttpReply post(const std::string& path, const std::string& body,
                   std::vector<std::string> headers = {}) {
        headers.push_back("Content-Type: application/json");
        return http({"POST", url(path), headers, body, false});
    }
    std::string stats() { return get(url("/stats")).body; }
    std::string log() const { return proc_->out(); }
    // Waits until the log holds `text` (log lines of a relay may follow its reply).
    bool logged(const std::string& text) const {
        return proc_->wait_for_output(text, std::chrono::seconds(8));
    }

    ScratchDir dir_;
    int port_ = 0;
    std::unique_ptr<Process> proc_;
};

}  // namespace talvorin::test
