// Request traces and the streamed body that carries one to the stream's end.
#include "server/ui_trace.hpp"

namespace talvorin {

namespace {

// Collects what is learned about one request in a single decision and records it in the ledger
// when the last shared holder of the trace is destroyed. For a stream, trace_stream moves a share
// into a wrapper around the body, so the record waits for the body's end and not just for the
// reply's head. Durations come from the steady clock, which clock adjustments cannot disturb.
double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

class TracedStream : public net::BodyStream {
public:
    TracedStream(std::unique_ptr<net::BodyStream> inner, std::shared_ptr<RequestTrace> trace,
                 bool events)
        : trace_(std::move(trace)), inner_(std::move(inner)), started_(!events) {}

    boost::asio::awaitable<net::StreamItem> next() override {
        auto item = co_await inner_->next();
        // Only a data item counts as first bytes; a stream that yields none leaves the time unset.
        if (!started_ && std::holds_alternative<std::string>(item)) {
            started_ = true;
            trace_->first_byte();
        }
        co_return item;
    }
    bool complete() const override { return inner_->complete(); }

private:
    // Declared first so that it goes last: the inner stream records its usage as it ends.
    std::shared_ptr<RequestTrace> trace_;
    std::unique_ptr<net::BodyStream> inner_;
    bool started_ = false;
};

}  // namespace

RequestTrace::RequestTrace(std::shared_ptr<UiLedger> ledger, Endpoint endpoint)
    : ledger_(std::move(ledger)), start_(std::chrono::steady_clock::now()) {
    decision_.endpoint = endpoint;
}

// Recording here covers early exits too: a request dropped before its head is entered with status
// 0.
RequestTrace::~RequestTrace() {
    decision_.seconds = seconds_since(start_);
    decision_.unix_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    ledger_->record(std::move(decision_));
}

void RequestTrace::planned(std::string_view model, std::string_view rule, std::string_view intent,
                           std::optional<FallbackReason> fallback) {
    // A later attempt replaces the rule, verdict and fallback, but the first non-empty model name
    // stays.
    if (decision_.model.empty()) decision_.model = clip_model(model);
    decision_.rule = rule;
    decision_.intent = intent;
    decision_.fallback = fallback;
}

void RequestTrace::usage(std::uint64_t input, std::uint64_t output) {
    decision_.input_tokens = input;
    decision_.output_tokens = output;
}

void RequestTrace::headed(int status, std::optional<double> overhead) {
    decision_.status = status;
    decision_.overhead = overhead;
}

void RequestTrace::first_byte() {
    decision_.first_byte = seconds_since(start_);
}

void trace_stream(net::Response& response, std::shared_ptr<RequestTrace> trace) {
    if (!response.stream) return;
    const std::string* type = net::find_header(response.headers, "content-type");
    // A prefix match, so a trailing "; charset=utf-8" still counts.
    bool events = type && type->starts_with("text/event-stream");
    response.stream =
        std::make_unique<TracedStream>(std::move(response.stream), std::move(trace), events);
}

}  // namespace talvorin
