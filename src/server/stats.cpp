// Merging figures and rendering them.
#include "server/stats.hpp"

#include <algorithm>
#include <vector>

#include "ascii.hpp"
#include "host_port.hpp"
#include "json_out.hpp"

namespace talvorin {

// A matching name is not enough: the value must also pass ascii::visible. The registry asks this
// once per header when it stores limits, and record_rate_limits asks it first to skip replies that
// carry none.
bool is_rate_limit_header(std::string_view name, std::string_view value) {
    if (!ascii::starts_with_lower(name, "x-ratelimit-") &&
        !ascii::starts_with_lower(name, "x-request-limit")) {
        return false;
    }
    return ascii::visible(value);
}

// Finds or creates the entry. The lookup goes by string_view, so a std::string is built only for a
// name not seen before. The reference stays valid while other names are added, because
// unordered_map does not move its elements on a rehash.
ModelStats& Stats::model(std::string_view name) {
    auto it = per_model.find(name);
    if (it == per_model.end()) it = per_model.emplace(std::string(name), ModelStats{}).first;
    return it->second;
}

// Counters add up, while rate limits are replaced, since a limit is a reading and not an amount.
// The reading with the higher sequence wins whichever side is merged first: 9 beats 7 in either
// order.
void ModelStats::merge(const ModelStats& other) {
    requests += other.requests;
    input_tokens += other.input_tokens;
    output_tokens += other.output_tokens;
    stream_requests += other.stream_requests;
    local_input_tokens += other.local_input_tokens;
    local_output_tokens += other.local_output_tokens;
    for (const auto& [name, v] : other.rate_limits) {
        auto it = rate_limits.find(name);
        if (it == rate_limits.end()) {
            // The cap holds for the merged result too. With 16 names present a 17th is dropped,
            // but names already present can still take a newer value.
            if (rate_limits.size() < kMaxRateLimitNames) rate_limits.emplace(name, v);
        } else if (v.sequence > it->second.sequence) {
            it->second = v;
        }
    }
}

void Stats::merge(const Stats& other) {
// Expands to one addition per entry of TALVORIN_STATS_COUNTERS, so a counter added to that list is
// summed here without further work. The arrays and maps below are not in the list and each need
// their own step.
#define TALVORIN_ADD_COUNTER(name) name += other.name;
    TALVORIN_STATS_COUNTERS(TALVORIN_ADD_COUNTER)
#undef TALVORIN_ADD_COUNTER
    for (std::size_t i = 0; i < endpoint_requests.size(); ++i) {
        endpoint_requests[i] += other.endpoint_requests[i];
    }
    for (std::size_t i = 0; i < fallbacks.size(); ++i) fallbacks[i] += other.fallbacks[i];
    for (const auto& [rule, n] : other.decisions) {
        // A rule missing here starts as {0, 0}, because operator[] value-initialises the array.
        auto& mine = decisions[rule];
        mine[0] += n[0];
        mine[1] += n[1];
    }
    for (const auto& [name, m] : other.per_model) model(name).merge(m);
}

namespace {

using json::ObjectWriter;

// Keys must be written in ascending byte order by hand, as the order of these calls is the order
// in the output. A new key belongs at its sorted place, not at the end.
void render_model(std::string& out, const ModelStats& m) {
    ObjectWriter o(out);
    o.u64("input_tokens", m.input_tokens);
    o.u64("output_tokens", m.output_tokens);
    {
        auto& s = o.key("rate_limits");
        // An unordered_map has no useful order, so pointers to its entries are sorted by name
        // instead of copying the strings. They stay valid because the map is not changed
        // meanwhile.
        std::vector<const std::pair<const std::string, RateLimitValue>*> limits;
        limits.reserve(m.rate_limits.size());
        for (const auto& kv : m.rate_limits) limits.push_back(&kv);
        std::sort(limits.begin(), limits.end(),
                  [](auto* a, auto* b) { return a->first < b->first; });
        // This writer appends to the same string as the outer one, so its block ends before the
        // next outer key is written.
        ObjectWriter r(s);
        for (auto* kv : limits) r.str(kv->first, kv->second.value);
    }
    o.u64("requests", m.requests);
    o.u64("stream_requests", m.stream_requests);
    o.u64("total_tokens", m.input_tokens + m.output_tokens);
}

// An array in the order of the configuration; only the keys inside each element are sorted.
void render_upstreams(std::string& a, const Config& config) {
    a += '[';
    bool first = true;
    for (const auto& u : config.upstreams) {
        if (!first) a += ',';
        first = false;
        ObjectWriter o(a);
        // Tells only whether a key is configured; the key itself stays out of the body.
        o.boolean("has_api_key", u.api_key.has_value());
        {
            auto& m = o.key("models");
            m += '[';
            for (std::size_t i = 0; i < u.models.size(); ++i) {
                if (i) m += ',';
                json::append_string(m, u.models[i]);
            }
            m += ']';
        }
        o.str("name", u.name);
        o.str("url", redact_userinfo(u.url));
        if (u.user_agent) {
            o.str("user_agent", *u.user_agent);
        } else {
            // Written raw, since a quoted "null" would read as a string. The key is present either
            // way, so readers need not test for it.
            o.key("user_agent") += "null";
        }
    }
    a += ']';
}

// An object of counters named by `names`, its keys in ascending byte order.
template <std::size_t N, class Names>
void render_sorted(std::string& out, Names&& names, const std::array<std::uint64_t, N>& values) {
    std::array<std::pair<std::string_view, std::uint64_t>, N> counts;
    for (std::size_t i = 0; i < N; ++i) counts[i] = {names(i), values[i]};
    // Pairs compare by name first, so this sorts by key while each count stays with its name: b=3,
    // a=1 comes out as a=1, b=3.
    std::sort(counts.begin(), counts.end());
    ObjectWriter o(out);
    for (const auto& [name, n] : counts) o.u64(name, n);
}

void render_endpoints(std::string& out, const Stats& s) {
    // count_request indexes the counters by the Endpoint's numeric value, so entry i of
    // endpoint_infos() has to describe the endpoint with value i.
    render_sorted(
        out, [](std::size_t i) { return endpoint_infos()[i]->name; }, s.endpoint_requests);
}

void render_llm(std::string& out, const Stats& s) {
    ObjectWriter o(out);
    o.u64("input_tokens", s.llm_input_tokens);
    o.u64("output_tokens", s.llm_output_tokens);
    o.u64("requests", s.llm_requests);
    o.u64("stream_input_tokens", s.llm_stream_input_tokens);
    o.u64("stream_output_tokens", s.llm_stream_output_tokens);
    o.u64("stream_requests", s.llm_stream_requests);
    // Buffered and streamed tokens are kept in separate counters, so the total needs all four: 10
    // + 5 buffered and 20 + 8 streamed give 43.
    o.u64("total_tokens", s.llm_input_tokens + s.llm_output_tokens + s.llm_stream_input_tokens +
                              s.llm_stream_output_tokens);
}

void render_remote(std::string& out, const Stats& s) {
    std::uint64_t in = s.remote_input_tokens + s.remote_stream_input_tokens;
    std::uint64_t outt = s.remote_output_tokens + s.remote_stream_output_tokens;
    ObjectWriter o(out);
    // The tokens of bypassed replies are already within input_tokens and output_tokens below, but
    // the replies themselves are counted only here and not in requests.
    o.u64("bypass_requests", s.bypass_requests);
    o.u64("input_tokens", s.remote_input_tokens);
    o.u64("output_tokens", s.remote_output_tokens);
    o.u64("requests", s.remote_requests);
    o.u64("stream_input_tokens", s.remote_stream_input_tokens);
    o.u64("stream_mid_errors", s.stream_mid_errors);
    o.u64("stream_output_tokens", s.remote_stream_output_tokens);
    o.u64("stream_requests", s.remote_stream_requests);
    o.u64("total_input_tokens", in);
    o.u64("total_output_tokens", outt);
    o.u64("total_tokens", in + outt);
}

void render_into(std::string& out, const Stats& s, const Config& config,
                 const StatsExtras& extras) {
    ObjectWriter root(out);
    root.u64("cancelled", extras.cancelled);
    render_endpoints(root.key("endpoints"), s);
    render_fallback_counts(root.key("fallbacks"), s);
    root.boolean("image_pipeline_enabled", config.image_pipeline.enabled);
    render_llm(root.key("llm"), s);
    {
        ObjectWriter o(root.key("local"));
        o.u64("input_tokens_estimated", s.local_input_tokens_estimated);
        o.u64("requests", s.local_requests);
    }
    render_local_endpoint(root.key("local_endpoint"), extras.local_endpoint);
    // The configured address may carry a user name and password, so it goes through
    // redact_userinfo, as the upstream addresses do.
    root.str("local_llm", redact_userinfo(config.llm.endpoint));
    {
        std::vector<const std::pair<const std::string, ModelStats>*> models;
        models.reserve(s.per_model.size());
        for (const auto& kv : s.per_model) models.push_back(&kv);
        std::sort(models.begin(), models.end(),
                  [](auto* a, auto* b) { return a->first < b->first; });
        ObjectWriter o(root.key("per_model"));
        for (auto* kv : models) render_model(o.key(kv->first), kv->second);
    }
    render_remote(root.key("remote"), s);
    root.u64("requests_processed", s.requests_processed);
    root.boolean("tool_execution_enabled", config.tool_execution.enabled);
    root.str("upstream", redact_userinfo(config.server.upstream_url));
    render_upstreams(root.key("upstreams"), config);
}

}  // namespace

std::string render_stats(const Stats& s, const Config& config, const StatsExtras& extras) {
    std::string out;
    // A guess at the size to save reallocations, not a limit: 10 models reserve 512 + 1600 = 2112
    // bytes, and the string still grows if that is too little.
    out.reserve(512 + s.per_model.size() * 160);
    render_into(out, s, config, extras);
    return out;
}

void render_fallback_counts(std::string& out, const Stats& s) {
    render_sorted(
        out, [](std::size_t i) { return kFallbackReasonNames[i]; }, s.fallbacks);
}

void render_local_endpoint(std::string& out, const LocalEndpoint::Snapshot& endpoint) {
    ObjectWriter o(out);
    o.u64("consecutive_failures", endpoint.consecutive_failures);
    // Clamped before the cast, because a negative value would turn into a huge unsigned one: -1
    // would show as 18446744073709551615.
    o.u64("since", static_cast<std::uint64_t>(std::max<std::int64_t>(0, endpoint.since)));
    // Zero means nothing was reported, so the key is left out instead of showing a size of 0. The
    // slots follow the same rule.
    if (endpoint.reported_context > 0) o.u64("reported_context", endpoint.reported_context);
    if (endpoint.reported_slots > 0) o.u64("reported_slots", endpoint.reported_slots);
    o.str("state", endpoint.up ? "up" : "cooling_down");
    // Shown once known: whether its /tokenize counts, and the protocols it does not serve now.
    if (endpoint.tokenizer != LocalEndpoint::Tokenizer::Unknown) {
        o.str("tokenizer",
              endpoint.tokenizer == LocalEndpoint::Tokenizer::Answers ? "counts" : "absent");
    }
    std::string unserved;
    for (std::size_t p = 0; p < kProtocolCount; ++p) {
        if (!endpoint.unserved[p]) continue;
        // The empty string marks the first entry: it gets the opening bracket and later ones a
        // comma. With nothing unserved the string stays empty, and the key is omitted below
        // instead of showing an empty array.
        unserved += unserved.empty() ? '[' : ',';
        json::append_string(unserved, protocol_name(static_cast<Protocol>(p)));
    }
    if (!unserved.empty()) o.key("unserved") += unserved + ']';
}

}  // namespace talvorin
