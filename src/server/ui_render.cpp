// The /ui/data body. Tokens by route and model, savings and fallbacks come from the
// statistics; the minute buckets, latencies and decisions from the page's ledger.
#include <fmt/format.h>
#include <algorithm>
#include <cmath>

#include "host_port.hpp"
#include "json_out.hpp"
#include "server/ui_data.hpp"

namespace talvorin {

namespace {

using json::ObjectWriter;

// Turns one ledger view and the server's statistics and configuration into a single JSON string,
// appended front to back. render_ui_data opens the root object and hands each section helper the
// string its key was just written to, so nested values land in the same buffer without being
// assembled first. The order of the calls is the order of the keys: nothing here sorts them, so a
// new field has to be inserted at its place in byte order. Times and statuses are clamped at zero
// before they become unsigned.
std::string_view endpoint_label(Endpoint e) {
    return endpoint_info(e).name;
}

void number(ObjectWriter& o, std::string_view key, double v) {
    append_number(o.key(key), v);
}

// Writes null for an absent value, so the page can tell "not measured" from a measured zero.
void optional_number(ObjectWriter& o, std::string_view key, std::optional<double> v) {
    if (v) {
        number(o, key, *v);
    } else {
        o.key(key) += "null";
    }
}

// With no samples both quantiles are absent, which gives a count of 0 beside two nulls.
void render_latency(std::string& out, const LatencyBins& bins) {
    ObjectWriter o(out);
    o.u64("count", bins.count());
    optional_number(o, "p50", bins.quantile(0.50));
    optional_number(o, "p95", bins.quantile(0.95));
}

void render_minutes(std::string& out, const UiLedger::View& view) {
    out += '[';
    for (std::size_t i = 0; i < view.minutes.size(); ++i) {
        if (i) out += ',';
        const auto& m = view.minutes[i];
        // One writer per pass: its scope ends with the loop body, so this bucket's object is
        // finished before the next comma is added.
        ObjectWriter o(out);
        // The counts follow the byte order of their keys, not the order of the enum, which is why
        // each is picked by its route instead of by looping over the array.
        o.u64("bypass", m.requests[static_cast<std::size_t>(DecisionRoute::Bypass)]);
        o.u64("local", m.requests[static_cast<std::size_t>(DecisionRoute::Local)]);
        o.u64("none", m.requests[static_cast<std::size_t>(DecisionRoute::None)]);
        o.u64("remote", m.requests[static_cast<std::size_t>(DecisionRoute::Remote)]);
        // The bucket's start in milliseconds: minute 2 gives 120000. An unused bucket has minute
        // -1, and its -60000 would wrap to a huge number in the unsigned cast, so it is written as
        // 0.
        json::append_u64(o.key("t"),
                         static_cast<std::uint64_t>(std::max<std::int64_t>(0, m.minute * 60'000)));
    }
    out += ']';
}

// An absent fallback, first byte or verdict keeps its key, so every decision has the same set of
// fields: the first two become null, the intent an empty string.
void render_decision(std::string& out, const Decision& d) {
    ObjectWriter o(out);
    number(o, "duration", d.seconds);
    o.str("endpoint", endpoint_label(d.endpoint));
    if (d.fallback) {
        o.str("fallback", reason_name(*d.fallback));
    } else {
        o.key("fallback") += "null";
    }
    optional_number(o, "first_byte", d.first_byte);
    o.u64("input_tokens", d.input_tokens);
    o.str("intent", d.intent);
    o.str("model", d.model);
    o.u64("output_tokens", d.output_tokens);
    o.str("route", route_name(d.route));
    o.str("rule", d.rule);
    o.u64("status", static_cast<std::uint64_t>(std::max(0, d.status)));
    o.u64("time", static_cast<std::uint64_t>(std::max<std::int64_t>(0, d.unix_ms)));
}

using TokenRows = std::vector<std::pair<std::string, RouteTokens>>;

// Splits a model's figures into at most two rows, local before remote. A model with 500 local
// input tokens and nothing remote gives one row, and one with no tokens at all gives none.
void render_tokens(std::string& out, const TokenRows& rows) {
    out += '[';
    bool first = true;
    auto row = [&](std::string_view model, std::string_view route, std::uint64_t in,
                   std::uint64_t outt) {
        if (in == 0 && outt == 0) return;
        // The flag is cleared by the first row actually written. An index would not do here,
        // because skipped rows would leave a stray comma at the front.
        if (!std::exchange(first, false)) out += ',';
        ObjectWriter o(out);
        o.u64("input", in);
        o.str("model", model);
        o.u64("output", outt);
        o.str("route", route);
    };
    for (const auto& [model, t] : rows) {
        row(model, "local", t.local_input, t.local_output);
        row(model, "remote", t.remote_input, t.remote_output);
    }
    out += ']';
}

// Tokens the local model answered for a model the client asked of a remote API, priced as that
// API would have charged; a request naming the local model itself saves nothing.
void render_savings(std::string& out, const TokenRows& rows, const Config& config) {
    const auto& pricing = config.pricing;
    ObjectWriter o(out);
    double saved = 0, spent = 0;
    std::uint64_t avoided_in = 0, avoided_out = 0;
    // Built aside because the token totals sort before by_model in the object but are known only
    // once the loop has run.
    std::string by_model = "[";
    for (const auto& [model, t] : rows) {
        if (model == config.llm.model) continue;
        // Counted before the price is looked up, so a model without a price still adds to the
        // avoided tokens while it is left out of the sums and of by_model.
        avoided_in += t.local_input;
        avoided_out += t.local_output;
        const ModelPrice* price = price_for(pricing, model);
        if (!price) continue;
        double s = token_cost(*price, t.local_input, t.local_output);
        double p = token_cost(*price, t.remote_input, t.remote_output);
        saved += s;
        spent += p;
        // The string starts as a lone bracket, so a size above 1 means an entry is already there.
        if (by_model.size() > 1) by_model += ',';
        ObjectWriter e(by_model);
        e.str("model", model);
        number(e, "saved", s);
        number(e, "spent", p);
    }
    by_model += ']';
    o.u64("avoided_input_tokens", avoided_in);
    o.u64("avoided_output_tokens", avoided_out);
    o.key("by_model") += by_model;
    o.str("currency", pricing.currency);
    // Tells only that some price is configured, not that a row matched one. It lets a saving of 0
    // be told from a setup without prices.
    o.boolean("priced", !pricing.models.empty());
    number(o, "saved", saved);
    number(o, "spent", spent);
}

void render_local(std::string& out, const UiSources& src) {
    const auto& llm = src.config.llm;
    ObjectWriter o(out);
    o.u64("consecutive_failures", src.local.consecutive_failures);
    o.str("endpoint", redact_userinfo(llm.endpoint));
    o.u64("max_context", llm.max_context);
    o.str("model", llm.model);
    {
        // The reference points at the shared output, so the array has to be closed before the next
        // key is written.
        auto& a = o.key("protocols");
        a += '[';
        for (std::size_t i = 0; i < llm.protocols.size(); ++i) {
            if (i) a += ',';
            json::append_string(a, llm.protocols[i]);
        }
        a += ']';
    }
    o.u64("since", static_cast<std::uint64_t>(std::max<std::int64_t>(0, src.local.since)));
    o.str("state", src.local.up ? "up" : "cooling_down");
}

}  // namespace

// JSON has no notation for NaN or infinity, and one such value would make the whole body
// unparsable. The plain format ignores the locale, so the decimal sign is a point everywhere.
void append_number(std::string& out, double v) {
    if (!std::isfinite(v)) v = 0;
    fmt::format_to(std::back_inserter(out), "{}", v);
}

std::string render_ui_data(const UiLedger::View& view, const UiSources& sources) {
    std::string out;
    out.reserve(16 * 1024);
    ObjectWriter root(out);
    {
        auto& a = root.key("decisions");
        a += '[';
        for (std::size_t i = 0; i < view.recent.size(); ++i) {
            if (i) a += ',';
            render_decision(a, view.recent[i]);
        }
        a += ']';
    }
    render_fallback_counts(root.key("fallbacks"), sources.stats);
    {
        ObjectWriter o(root.key("latency"));
        render_latency(o.key("first_byte"), view.first_byte);
        render_latency(o.key("overhead"), view.overhead);
    }
    render_local(root.key("local_endpoint"), sources);
    render_minutes(root.key("minutes"), view);
    json::append_u64(root.key("now"),
                     static_cast<std::uint64_t>(std::max<std::int64_t>(0, view.now_ms)));
    render_savings(root.key("savings"), view.tokens, sources.config);
    render_tokens(root.key("tokens"), view.tokens);
    {
        const auto& t = view.totals;
        auto at = [&](DecisionRoute r) { return t[static_cast<std::size_t>(r)]; };
        std::uint64_t local = at(DecisionRoute::Local);
        // Requests answered by nobody stay out of the share but count in the total. With 30 local,
        // 60 remote, 10 bypassed and 5 unrouted, the share is 30 / 100 = 0.3 and requests is 105.
        // With nothing relayed the share is 0, which avoids dividing by zero.
        std::uint64_t relayed = local + at(DecisionRoute::Remote) + at(DecisionRoute::Bypass);
        ObjectWriter o(root.key("totals"));
        o.u64("bypass", at(DecisionRoute::Bypass));
        o.u64("local", local);
        number(o, "local_share", relayed ? static_cast<double>(local) / relayed : 0.0);
        o.u64("none", at(DecisionRoute::None));
        o.u64("remote", at(DecisionRoute::Remote));
        o.u64("requests", relayed + at(DecisionRoute::None));
    }
    return out;
}

}  // namespace talvorin
