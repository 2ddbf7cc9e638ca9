// One request as the live page records it: told its plan, its usage and its head by the code
// that handles it, and entered into the page's ledger when its last holder lets it go (the
// handler for a whole reply, the streamed body for a stream).
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string_view>

#include "net/http.hpp"
#include "server/ui_data.hpp"

namespace talvorin {

class RequestTrace {
public:
    RequestTrace(std::shared_ptr<UiLedger> ledger, Endpoint endpoint);
    ~RequestTrace();
    RequestTrace(const RequestTrace&) = delete;
    RequestTrace& operator=(const RequestTrace&) = delete;

    void planned(std::string_view model, std::string_view rule, std::string_view intent,
                 std::optional<FallbackReason> fallback);
    void route(DecisionRoute route) { decision_.route = route; }
    // The reply's usage as last reported (a later report replaces an earlier one).
    void usage(std::uint64_t input, std::uint64_t output);
    void headed(int status, std::optional<double> overhead);
    void first_byte();

private:
    std::shared_ptr<UiLedger> ledger_;
    std::chrono::steady_clock::time_point start_;
    Decision decision_;
};

// Wraps a streamed body so that it holds the trace until it ends and, for an event stream,
// marks its first bytes.
void trace_stream(net::Response& response, std::shared_ptr<RequestTrace> trace);

}  // namespace talvorin
