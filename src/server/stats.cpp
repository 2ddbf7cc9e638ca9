// Statistics updates and their rendering. Callers hold the statistics lock.
#include "server/stats.hpp"

#include <algorithm>
#include <vector>

#include "ascii.hpp"
#include "json_out.hpp"

namespace talvorin {

namespace {

void add_signed(std::uint64_t& counter, std::int64_t delta) {
    counter = static_cast<std::uint64_t>(static_cast<std::int64_t>(counter) + delta);
}

}  // namespace

bool is_rate_limit_header(std::string_view name, std::string_view value) {
    if (!ascii::starts_with_lower(name, "x-ratelimit-") &&
        !ascii::starts_with_lower(name, "x-request-limit")) {
        return false;
    }
    return std::all_of(value.begin(), value.end(), [](char ch) {
        auto c = static_cast<unsigned char>(ch);
        return c == '\t' || (c >= 0x20 && c <= 0x7E);
    });
}

ModelStats& Stats::model(std::string_view name) {
    auto it = per_model.find(std::string(name));
    if (it == per_model.end()) it = per_model.emplace(std::string(name), ModelStats{}).first;
    return it->second;
}

void Stats::record_llm(std::string_view name, std::uint64_t prompt, std::uint64_t completion) {
    llm_requests += 1;
    llm_input_tokens += prompt;
    llm_output_tokens += completion;
    auto& m = model(name);
    m.requests += 1;
    m.input_tokens += prompt;
    m.output_tokens += completion;
}

void Stats::record_remote(std::string_view name, std::uint64_t prompt, std::uint64_t completion) {
    remote_requests += 1;
    remote_input_tokens += prompt;
    remote_output_tokens += completion;
    auto& m = model(name);
    m.requests += 1;
    m.input_tokens += prompt;
    m.output_tokens += completion;
}

void Stats::record_bypass(std::string_view name) {
    bypass_requests += 1;
    model(name).requests += 1;
}

void Stats::record_stream(std::string_view name) {
    remote_stream_requests += 1;
    model(name).stream_requests += 1;
}

void Stats::record_llm_stream(std::string_view name) {
    llm_stream_requests += 1;
    model(name).stream_requests += 1;
}

void Stats::record_rate_limits(std::string_view name, std::span<const HeaderView> headers) {
    auto& m = model(name);
    for (const auto& [k, v] : headers) {
        if (is_rate_limit_header(k, v)) m.rate_limits.insert_or_assign(ascii::lower(k), std::string(v));
    }
}

void Stats::add_stream_usage(std::string_view name, bool local, std::int64_t prompt,
                             std::int64_t completion) {
    add_signed(local ? llm_stream_input_tokens : remote_stream_input_tokens, prompt);
    add_signed(local ? llm_stream_output_tokens : remote_stream_output_tokens, completion);
    auto& m = model(name);
    add_signed(m.input_tokens, prompt);
    add_signed(m.output_tokens, completion);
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
        std::vector<const std::pair<const std::string, std::string>*> limits;
        for (const auto& kv : m.rate_limits) limits.push_back(&kv);
        std::sort(limits.begin(), limits.end(), [](auto* a, auto* b) { return a->first < b->first; });
        ObjectWriter r(s);
        for (auto* kv : limits) r.str(kv->first, kv->second);
    }
    o.u64("requests", m.requests);
    o.u64("stream_requests", m.stream_requests);
    o.u64("total_tokens", m.input_tokens + m.output_tokens);
}

}  // namespace

static void render_into(std::string& out, const Stats& s, std::uint64_t requests_processed,
                        const Config& config);

std::string render_stats(const Stats& s, std::uint64_t requests_processed, const Config& config) {
    std::string out;
    out.reserve(512 + s.per_model.size() * 160);
    render_into(out, s, requests_processed, config);
    return out;
}

static void render_into(std::string& out, const Stats& s, std::uint64_t requests_processed,
                        const Config& config) {
    ObjectWriter root(out);
    root.boolean("image_pipeline_enabled", config.image_pipeline.enabled);
    {
        ObjectWriter o(root.key("llm"));
        o.u64("input_tokens", s.llm_input_tokens);
        o.u64("output_tokens", s.llm_output_tokens);
        o.u64("requests", s.llm_requests);
        o.u64("stream_input_tokens", s.llm_stream_input_tokens);
        o.u64("stream_output_tokens", s.llm_stream_output_tokens);
        o.u64("stream_requests", s.llm_stream_requests);
        o.u64("total_tokens", s.llm_input_tokens + s.llm_output_tokens +
                                  s.llm_stream_input_tokens + s.llm_stream_output_tokens);
    }
    {
        ObjectWriter o(root.key("local"));
        o.u64("input_tokens_estimated", s.local_input_tokens_estimated);
        o.u64("requests", s.local_requests);
    }
    root.str("local_llm", config.llm.endpoint);
    {
        std::vector<const std::pair<const std::string, ModelStats>*> models;
        models.reserve(s.per_model.size());
        for (const auto& kv : s.per_model) models.push_back(&kv);
        std::sort(models.begin(), models.end(), [](auto* a, auto* b) { return a->first < b->first; });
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
    root.u64("requests_processed", requests_processed);
    root.boolean("tool_execution_enabled", config.tool_execution.enabled);
    root.str("upstream", config.server.upstream_url);
    {
        auto& a = root.key("upstreams");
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
            o.str("url", u.url);
            if (u.user_agent) {
                o.str("user_agent", *u.user_agent);
            } else {
                o.key("user_agent") += "null";
            }
        }
        a += ']';
    }
}

}  // namespace talvorin
