// The proxy's configuration record: every section with its defaults, loading from YAML,
// validation, and choosing the remote upstream for a model name.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "guard/guard_config.hpp"
#include "pricing.hpp"
#include "protocols/protocol.hpp"
#include "route_rules.hpp"

namespace talvorin {

std::string default_bind();
std::string default_upstream_url();
std::string default_llm_endpoint();
std::string default_model();
std::vector<std::string> default_fast_local_intents();
std::vector<std::string> default_allowed_extensions();
std::vector<std::string> default_ignored_directories();
std::vector<std::string> default_allowed_commands();
std::string default_ocr_engine();
std::string default_cache_dir();
std::string default_log_level();
std::string default_log_format();

struct ServerConfig {
    std::string bind = default_bind();
    std::string upstream_url = default_upstream_url();
    std::uint64_t upstream_timeout_secs = 120;
    bool sanitize_tools = false;
    // Browser origins allowed besides loopback ones; "*" allows every origin.
    std::vector<std::string> cors_allowed_origins;
    // Host names accepted besides loopback ones while bound to a loopback address.
    std::vector<std::string> allowed_hosts;
    // The largest request body accepted; larger ones get 413.
    std::uint64_t max_body_bytes = 32 * 1024 * 1024;
    // Request headers never forwarded upstream, besides the hop-by-hop and proxy-set ones.
    std::vector<std::string> drop_request_headers;
    // Upstream reply headers never relayed to clients, besides the hop-by-hop and proxy-set ones.
    std::vector<std::string> drop_reply_headers;
    // Other /v1/ paths are relayed to the upstream of their family; false: 404.
    bool passthrough = true;
    // Distinct model names from clients kept apart in the statistics; the rest count as "other".
    std::uint64_t max_client_model_names = 256;
    // Client-side time limits in seconds (0: none): a whole request head, a pause within a
    // request body, an idle keep-alive connection.
    std::uint64_t header_timeout_secs = 10;
    std::uint64_t body_timeout_secs = 30;
    std::uint64_t idle_timeout_secs = 60;
    // Request bodies (and HTTP/2 header lists) held in memory at once across all clients;
    // beyond it requests get 503.
    std::uint64_t max_buffered_bytes = 256 * 1024 * 1024;
    // What one connection, and all connections from one peer address, may hold of it; unset:
    // an eighth (at least max_body_bytes). See `buffered_bytes_per_client`.
    std::optional<std::uint64_t> max_buffered_bytes_per_client;
    // The least average rate of a request body past its first second (0: none); slower
    // bodies get 408.
    std::uint64_t body_min_rate_bytes = 1024;
    // No progress writing a reply to a client for this long ends the request (0: never).
    std::uint64_t send_timeout_secs = 60;
    // The largest request head (HTTP/1.1) or decoded header list (HTTP/2); larger get 431.
    std::uint64_t max_header_bytes = 64 * 1024;
    // The largest upstream reply body relayed; a longer one is cut.
    std::uint64_t max_reply_bytes = 64 * 1024 * 1024;
    // Defaults of every model endpoint's time limits, in seconds: connecting, the reply head
    // of a stream, and a pause while a reply body arrives.
    std::uint64_t upstream_connect_timeout_secs = 10;
    std::uint64_t upstream_first_byte_timeout_secs = 120;
    std::uint64_t upstream_idle_timeout_secs = 120;
    // Worker threads; 0: one per processor the process may run on.
    std::uint64_t workers = 0;
    // On SIGTERM or SIGINT: how long requests in flight may take to finish.
    std::uint64_t shutdown_grace_secs = 10;
    // The live page at /ui and its figures at /ui/data.
    bool ui = true;

    bool operator==(const ServerConfig&) const = default;
};

// The share of the body budget one client may hold, its default applied.
std::uint64_t buffered_bytes_per_client(const ServerConfig& server);

// One model endpoint's own time limits; unset ones take the server.upstream_* defaults.
struct EndpointTimeouts {
    std::optional<std::uint64_t> connect_timeout_secs;
    std::optional<std::uint64_t> first_byte_timeout_secs;
    std::optional<std::uint64_t> idle_timeout_secs;

    bool operator==(const EndpointTimeouts&) const = default;
};

// How the cut counts a request near the local budget: by the local server's `/tokenize`
// (llama.cpp's), by it once the server has shown it answers, or by the estimate alone.
enum class TokenizerMode : std::uint8_t { Server, Auto, Bytes };
std::string_view tokenizer_mode_name(TokenizerMode mode);

struct LlmConfig {
    std::string endpoint = default_llm_endpoint();
    std::string model = default_model();
    // Tokens one request may use: the server's context per slot (llama.cpp: `--ctx-size`
    // divided by `--parallel`). `auto` (`max_context_auto`) asks the server and keeps this
    // value until it answers.
    std::uint64_t max_context = 8192;
    bool max_context_auto = false;
    float temperature = 0.1f;
    float top_p = 0.9f;
    std::uint32_t top_k = 40;
    float repeat_penalty = 1.1f;
    std::uint64_t timeout_secs = 30;
    // Sent as `authorization: Bearer …` to the local server when set ("${NAME}" allowed).
    std::optional<std::string> api_key;
    EndpointTimeouts timeouts = {};
    // After this many consecutive failures that say the server is not serving, the fast
    // route skips it for `cooldown_secs`; then a GET of `health_path` decides.
    std::uint64_t failure_threshold = 3;
    std::uint64_t cooldown_secs = 30;
    std::string health_path = "/health";
    // Requests in flight to the local server above which the fast route goes remote (0: none).
    std::uint64_t max_in_flight = 0;
    bool max_in_flight_auto = false;  // `auto`: the server's slot count, once it tells
    // The local server's base URL for the other protocols (default: `endpoint` without its
    // "/chat/completions"), and the protocols it speaks.
    std::optional<std::string> base_url;
    std::vector<std::string> protocols = {"chat", "messages", "responses", "completions",
                                          "embeddings"};
    // A base URL of its own for a protocol (a separate embeddings server); the others take
    // `base_url`. Indexed by `Protocol`.
    std::array<std::optional<std::string>, kProtocolCount> endpoints{};
    TokenizerMode tokenizer = TokenizerMode::Auto;

    std::string local_base_url() const;
    // The base URL a protocol's requests go to: its `endpoints` entry, else `local_base_url`.
    std::string base_url_for(Protocol protocol) const;
    // The local server's URL for a protocol path: `endpoint` itself for chat's (unless chat
    // has an `endpoints` entry).
    std::string url_for(Protocol protocol, std::string_view path) const;
    // The URL chat requests go to; its origin serves /health, /props and /tokenize.
    std::string chat_url() const { return url_for(Protocol::Chat, kChatPath); }
    static constexpr std::string_view kChatPath = "/chat/completions";

    bool operator==(const LlmConfig&) const = default;
};

struct RoutingConfig {
    std::vector<std::string> local_only_intents;
    std::vector<std::string> remote_only_intents;
    std::vector<std::string> fast_local_intents = default_fast_local_intents();
    float confidence_threshold = 0.8f;
    bool uncertain_fallback_to_remote = true;
    // Models (names or glob patterns) that take the fast local route without the classifier.
    std::vector<std::string> local_models;
    // What a request is decides before the classifier: the first rule that holds routes it;
    // none holding, the classifier decides (an empty list leaves everything to it).
    std::vector<RouteRule> rules = default_route_rules();
    // A conversation a rule sent remote stays remote until idle this long (0: never kept).
    std::uint64_t affinity_idle_secs = 1800;
    std::uint64_t affinity_max_conversations = 10000;

    bool operator==(const RoutingConfig&) const = default;
};

struct TextCompressionConfig {
    std::uint64_t max_files_in_listing = 20;
    std::uint64_t max_lines_per_file = 50;
    std::uint64_t max_diff_hunks = 10;
    bool include_file_sizes = true;
    bool include_timestamps = false;

    bool operator==(const TextCompressionConfig&) const = default;
};

struct ImagePipelineConfig {
    bool enabled = true;
    std::uint32_t max_dimension = 1024;
    std::uint8_t jpeg_quality = 75;
    bool strip_metadata = true;
    std::string ocr_engine = default_ocr_engine();
    float ocr_fallback_threshold = 0.3f;
    std::uint32_t vision_caption_max_tokens = 128;
    bool drop_decorative = true;
    std::vector<std::string> allowed_extensions = default_allowed_extensions();
    std::vector<std::string> ignored_directories = default_ignored_directories();

    bool operator==(const ImagePipelineConfig&) const = default;
};

struct ToolExecutionConfig {
    bool enabled = true;
    std::vector<std::string> allowed_commands = default_allowed_commands();
    std::uint64_t command_timeout_sec = 30;
    std::uint64_t max_output_bytes = 65536;
    // Empty when the section is written without this key; the section default holds "rm".
    std::vector<std::string> require_confirmation_for;

    static ToolExecutionConfig section_default();

    bool operator==(const ToolExecutionConfig&) const = default;
};

struct CacheConfig {
    bool enabled = true;
    std::uint64_t ttl_minutes = 60;
    float similarity_threshold = 0.92f;
    bool image_hash_cache = true;
    std::string cache_dir = default_cache_dir();

    bool operator==(const CacheConfig&) const = default;
};

struct LoggingConfig {
    std::string level = default_log_level();
    std::string format = default_log_format();
    std::optional<std::string> file;
    bool include_request_id = true;

    bool operator==(const LoggingConfig&) const = default;
};

struct UpstreamConfig {
    std::string name;
    std::string url;
    std::optional<std::string> api_key;
    std::optional<std::string> user_agent;
    std::vector<std::string> models;
    EndpointTimeouts timeouts = {};
    std::vector<std::string> protocols = {"chat", "responses", "completions", "embeddings"};
    // How the configured key is sent: "authorization" (Bearer KEY) or "x-api-key" (bare).
    std::string auth_header = "authorization";

    bool operator==(const UpstreamConfig&) const = default;
};

// The upstreams a configuration without an `upstreams` key has: Anthropic's API for Messages
// (`claude-*`, the client's own `x-api-key` or bearer token passed on); everything else goes to
// server.upstream_url.
std::vector<UpstreamConfig> default_upstreams();

struct UpstreamSelection {
    std::string base_url;
    std::optional<std::string> api_key;
    std::optional<std::string> user_agent;
    EndpointTimeouts timeouts = {};
    std::string auth_header = "authorization";
};

struct Config {
    ServerConfig server;
    LlmConfig llm;
    RoutingConfig routing;
    TextCompressionConfig text_compression;
    ImagePipelineConfig image_pipeline;
    ToolExecutionConfig tool_execution = ToolExecutionConfig::section_default();
    CacheConfig cache;
    LoggingConfig logging;
    std::vector<UpstreamConfig> upstreams = default_upstreams();
    PricingConfig pricing;
    // The secret scan of what goes to remote APIs.
    guard::GuardConfig guard;

    // Finds the file (the path, then config/default.yaml, then the per-user file), reads,
    // parses and validates it. `loaded_from`, when given, receives the file actually used.
    static std::expected<Config, ConfigError> load(const std::filesystem::path& path,
                                                   std::filesystem::path* loaded_from = nullptr);
    static std::expected<Config, ConfigError> load_from_file(const std::filesystem::path& path);
    // Parses and validates a YAML document; `load_from_file` after the read.
    static std::expected<Config, ConfigError> from_yaml(std::string_view text);

    // Where a request of `protocol` for `model` goes remote: the upstream that lists the model
    // and speaks the protocol (upstream `models` entries are names or glob patterns, `*` and
    // `?`: an exact name wins, then the patterns in file order); else server.upstream_url
    // (not for messages); else, for messages, the first upstream that speaks it and lists no
    // models. None: no endpoint speaks it.
    std::optional<UpstreamSelection> resolve_protocol(Protocol protocol,
                                                      std::string_view model) const;
    // The upstream that lists `model` (and speaks `protocol`, when given), if any.
    const UpstreamConfig* upstream_for(std::string_view model,
                                       std::optional<Protocol> protocol) const;
    // The model names the configuration knows: the local model and every exact upstream name
    // (a name a pattern matched is the client's).
    std::vector<std::string> configured_models() const;

    // What loading noticed without refusing the file: one line per undeclared key.
    std::vector<std::string> warnings;

    bool operator==(const Config&) const = default;
};

// A short account of a loaded configuration for `--check`: where it listens, the local
// endpoint, each upstream with its models and protocols, and the routing (keys only as "set").
std::string config_summary(const Config& config);

// Whether a model entry is a glob pattern, and whether it matches a name (`*` any run, `?` any
// one byte).
bool is_model_pattern(std::string_view name);
bool glob_match(std::string_view pattern, std::string_view name);
// Whether `name` equals one of the names or matches one of the patterns.
bool matches_any(const std::vector<std::string>& patterns, std::string_view name);

}  // namespace talvorin
