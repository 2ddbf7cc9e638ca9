// The state every handler shares: configuration, the one outgoing client and the
// statistics registry.
#pragma once

#include <cstdint>
#include <memory>

#include "config.hpp"
#include "net/http_client.hpp"
#include "server/affinity.hpp"
#include "server/local_endpoint.hpp"
#include "server/metrics.hpp"
#include "server/stats_registry.hpp"
#include "server/ui_data.hpp"

namespace talvorin {

struct AppState {
    Config config;
    std::shared_ptr<net::HttpClient> client;
    std::shared_ptr<StatsRegistry> stats;
    std::shared_ptr<LocalEndpoint> local;
    std::shared_ptr<Metrics> metrics;
    bool bind_loopback = true;  // guards Host names against DNS rebinding
    std::string bind_host;
    // The live page's figures; kept across reloads like the statistics.
    std::shared_ptr<UiLedger> ui = std::make_shared<UiLedger>();
    // Conversations a rule sent remote; kept across reloads too.
    std::shared_ptr<ConversationAffinity> affinity = std::make_shared<ConversationAffinity>();
};

}  // namespace talvorin
