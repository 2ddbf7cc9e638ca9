// The state every handler shares: configuration, pipeline, the one outgoing client, and
// the two mutable figures behind their own reader-writer locks.
#pragma once

#include <cstdint>
#include <memory>
#include <shared_mutex>

#include "config.hpp"
#include "net/http_client.hpp"
#include "pipeline.hpp"
#include "server/stats.hpp"

namespace talvorin {

struct RequestCounter {
    std::shared_mutex lock;
    std::uint64_t value = 0;
};

struct SharedStats {
    std::shared_mutex lock;
    Stats stats;
};

struct AppState {
    Config config;
    Pipeline pipeline;
    std::shared_ptr<net::HttpClient> client;
    std::shared_ptr<RequestCounter> requests_processed;
    std::shared_ptr<SharedStats> stats;
    bool bind_loopback = true;  // guards Host names against DNS rebinding
    std::string bind_host;
};

}  // namespace talvorin
