// Merging figures and rendering them.
#include "server/stats.hpp"

#include <algorithm>
#include <vector>

#include "ascii.hpp"
#include "host_port.hpp"
#include "json_out.hpp"

namespace talvorin {

bool is_rate_limit_header(std::string_view name, std::string_view value) {
    if (!ascii::starts_with_lower(name, "x-ratelimit-") &&
        !ascii::starts_with_lower(name, "x-request-limit")) {
        return false;
    }
    return ascii::visible(value);
}

ModelStats& Stats::model(std::string_view name) {
    auto it = per_model.find(name);
    if (it == per_model.end()) it = per_model.emplace(std::string(name), ModelStats{}).first;
    return it->second;
}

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
            if (rate_limits.size() < kMaxRateLimitNames) rate_limits.emplace(name, v);
        } else if (v.sequence > it->second.sequence) {
            it->second = v;
        }
    }
}

void Stats::merge(const Stats& other) {
#define TALVORIN_ADD_COUNTER(name) name += other.name;
    TALVORIN_STATS_COUNTERS(TALVORIN_ADD_COUNTER)
#undef TALVORIN_ADD_COUNTER
    for (const auto& [name, m] : other.per_model) model(name).merge(m);
}

namespace {

class ObjectWriter {
public:
    explicit ObjectWriter(std::string& out) : out_(out) { out_ += '{'; }
    ~ObjectWriter() { out_ += '}'; }
    std::string& key(std::string_view k) {
        if (!first_) out_ += ',';
        first_ = false;
        json::append_string(out_, k);
        out_ += ':';
        return out_;
    }
    void u64(std::string_view k, std::uint64_t v) { json::append_u64(key(k), v); }
    void str(std::string_view k, std::string_view v) { json::append_string(key(k), v); }
    void boolean(std::string_view k, bool v) { json::append_bool(key(k), v); }

private:
    std::string& out_;
    bool first_ = true;
};

void render_model(std::string& out, const ModelStats& m) {
    ObjectWriter o(out);
    o.u64("input_tokens", m.input_tokens);
    o.u64("output_tokens", m.output_tokens);
    {
        auto& s = o.key("rate_limits");
        std::vector<const std::pair<const std::string, RateLimitValue>*> limits;
        for (const auto& kv : m.rate_limits) limits.push_back(&kv);
        std::sort(limits.begin(), limits.end(),
                  [](auto* a, auto* b) { return a->first < b->first; });
        ObjectWriter r(s);
        for (auto* kv : limits) r.str(kv->first, kv->second.value);
    }
    o.u64("requests", m.requests);
    o.u64("stream_requests", m.stream_requests);
    o.u64("total_tokens", m.input_tokens + m.output_tokens);
}

void render_upstreams(std::string& a, const Config& config) {
    a += '[';
    bool first = true;
    for (const auto& u : config.upstreams) {
        if (!first) a += ',';
        first = false;
        ObjectWriter o(a);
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
            o.key("user_agent") += "null";
        }
    }
    a += ']';
}

void render_into(std::string& out, const Stats& s, const Config& config,
                 const StatsExtras& extras) {
    ObjectWriter root(out);
    root.u64("cancelled", extras.cancelled);
    {
        ObjectWriter o(root.key("endpoints"));
        o.u64("chat", s.endpoint_chat);
        o.u64("completions", s.endpoint_completions);
        o.u64("count_tokens", s.endpoint_count_tokens);
        o.u64("embeddings", s.endpoint_embeddings);
        o.u64("messages", s.endpoint_messages);
        o.u64("responses", s.endpoint_responses);
    }
    {
        ObjectWriter o(root.key("fallbacks"));
        o.u64("breaker_open", s.fallback_breaker_open);
        o.u64("busy", s.fallback_busy);
        o.u64("context_overflow", s.fallback_context_overflow);
        o.u64("local_status", s.fallback_local_status);
        o.u64("local_timeout", s.fallback_local_timeout);
        o.u64("local_unreachable", s.fallback_local_unreachable);
    }
    root.boolean("image_pipeline_enabled", config.image_pipeline.enabled);
    {
        ObjectWriter o(root.key("llm"));
        o.u64("input_tokens", s.llm_input_tokens);
        o.u64("output_tokens", s.llm_output_tokens);
        o.u64("requests", s.llm_requests);
        o.u64("stream_input_tokens", s.llm_stream_input_tokens);
        o.u64("stream_output_tokens", s.llm_stream_output_tokens);
        o.u64("stream_requests", s.llm_stream_requests);
        o.u64("total_tokens", s.llm_input_tokens + s.llm_output_tokens + s.llm_stream_input_tokens +
                                  s.llm_stream_output_tokens);
    }
    {
        ObjectWriter o(root.key("local"));
        o.u64("input_tokens_estimated", s.local_input_tokens_estimated);
        o.u64("requests", s.local_requests);
    }
    render_local_endpoint(root.key("local_endpoint"), extras.local_endpoint);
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
    {
        std::uint64_t in = s.remote_input_tokens + s.remote_stream_input_tokens;
        std::uint64_t outt = s.remote_output_tokens + s.remote_stream_output_tokens;
        ObjectWriter o(root.key("remote"));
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
    root.u64("requests_processed", s.requests_processed);
    root.boolean("tool_execution_enabled", config.tool_execution.enabled);
    root.str("upstream", redact_userinfo(config.server.upstream_url));
    render_upstreams(root.key("upstreams"), config);
}

}  // namespace

std::string render_stats(const Stats& s, const Config& config, const StatsExtras& extras) {
    std::string out;
    out.reserve(512 + s.per_model.size() * 160);
    render_into(out, s, config, extras);
    return out;
}

void render_local_endpoint(std::string& out, const LocalEndpoint::Snapshot& endpoint) {
    ObjectWriter o(out);
    o.u64("consecutive_failures", endpoint.consecutive_failures);
    o.u64("since", static_cast<std::uint64_t>(std::max<std::int64_t>(0, endpoint.since)));
    o.str("state", endpoint.up ? "up" : "cooling_down");
}

}  // namespace talvorin
