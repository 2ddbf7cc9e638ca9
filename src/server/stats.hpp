// Request, token and rate-limit figures, and the /stats body built from them.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "config.hpp"

namespace talvorin {

struct ModelStats {
    std::uint64_t requests = 0;
    std::uint64_t input_tokens = 0;
    std::uint64_t output_tokens = 0;
    std::uint64_t stream_requests = 0;
    std::unordered_map<std::string, std::string> rate_limits;
};

using HeaderView = std::pair<std::string_view, std::string_view>;

// Whether an upstream response header is a rate-limit header to capture and forward: its
// lower-cased name starts with "x-ratelimit-" or "x-request-limit" and its value is
// visible ASCII or tab.
bool is_rate_limit_header(std::string_view name, std::string_view value);

struct Stats {
    std::uint64_t local_requests = 0;
    std::uint64_t local_input_tokens_estimated = 0;
    std::uint64_t remote_requests = 0;
    std::uint64_t remote_input_tokens = 0;
    std::uint64_t remote_output_tokens = 0;
    std::uint64_t remote_stream_requests = 0;
    std::uint64_t remote_stream_input_tokens = 0;
    std::uint64_t remote_stream_output_tokens = 0;
    std::uint64_t bypass_requests = 0;
    std::uint64_t stream_mid_errors = 0;
    std::uint64_t llm_requests = 0;
    std::uint64_t llm_input_tokens = 0;
    std::uint64_t llm_output_tokens = 0;
    std::uint64_t llm_stream_requests = 0;
    std::uint64_t llm_stream_input_tokens = 0;
    std::uint64_t llm_stream_output_tokens = 0;
    std::unordered_map<std::string, ModelStats> per_model;

    ModelStats& model(std::string_view name);
    void record_llm(std::string_view model, std::uint64_t prompt, std::uint64_t completion);
    void record_remote(std::string_view model, std::uint64_t prompt, std::uint64_t completion);
    void record_bypass(std::string_view model);
    void record_stream(std::string_view model);
    void record_llm_stream(std::string_view model);
    void record_rate_limits(std::string_view model, std::span<const HeaderView> headers);
    // Token usage seen in a stream, local or remote; `prompt`/`completion` may be negative
    // when a later report of the same stream replaces a larger earlier one.
    void add_stream_usage(std::string_view model, bool local, std::int64_t prompt,
                          std::int64_t completion);
};

// The /stats body: compact JSON with every object's keys in ascending byte order.
std::string render_stats(const Stats& stats, std::uint64_t requests_processed,
                         const Config& config);

}  // namespace talvorin
