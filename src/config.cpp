// Loading, validating and querying the configuration.
#include "config.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <unordered_set>

#include "ascii.hpp"
#include "guard/guard_yaml.hpp"
#include "guard/scanner.hpp"
#include "host_port.hpp"
#include "logging.hpp"
#include "route_rules_yaml.hpp"
#include "yaml_fields.hpp"
#include "yaml_scan.hpp"

namespace talvorin {

std::string default_bind() {
    return "127.0.0.1:8080";
}
std::string default_upstream_url() {
    return "https://api.openai.com/v1";
}
// Gives a single upstream that takes the `claude-*` models over the messages protocol and sends
// its key as `x-api-key`. The header name is spelled in lower case, the form validate() leaves in
// every configured upstream.
std::vector<UpstreamConfig> default_upstreams() {
    UpstreamConfig anthropic;
    anthropic.name = "anthropic";
    anthropic.url = "https://api.anthropic.com/v1";
    anthropic.models = {"claude-*"};
    anthropic.protocols = {"messages"};
    anthropic.auth_header = "x-api-key";
    return {std::move(anthropic)};
}
std::string default_llm_endpoint() {
    return "http://localhost:8081/v1/chat/completions";
}
std::string default_model() {
    return "qwen2-vl-7b-instruct-q4_k_m";
}
std::vector<std::string> default_fast_local_intents() {
    return {"SHELL", "META"};
}
std::vector<std::string> default_allowed_extensions() {
    return {".png", ".jpg", ".jpeg", ".gif", ".webp", ".bmp"};
}
std::vector<std::string> default_ignored_directories() {
    return {"assets", "icons", "images", "img", "static", "public"};
}
std::vector<std::string> default_allowed_commands() {
    return {"ls", "find", "grep", "wc", "cat", "head", "tail", "git", "dotnet", "cargo", "npm"};
}
std::string default_ocr_engine() {
    return "tesseract";
}
std::string default_cache_dir() {
    return ".cache/talvorin";
}
std::string default_log_level() {
    return "info";
}
std::string default_log_format() {
    return "pretty";
}

// Starts from the plain record and adds `rm` to the commands that need confirmation. read_config()
// does not come through here for a section that is present: such a section has to list `rm` itself
// to keep the confirmation.
ToolExecutionConfig ToolExecutionConfig::section_default() {
    ToolExecutionConfig c;
    c.require_confirmation_for = {"rm"};
    return c;
}

// An explicit setting wins. Otherwise a client's share is an eighth of the whole buffer, but never
// less than one body of the largest allowed size, or a single permitted request could not fit in
// its own share. With 64 MiB of buffer and 10 MiB bodies, the eighth is 8 MiB, so the share
// becomes 10 MiB.
std::uint64_t buffered_bytes_per_client(const ServerConfig& server) {
    if (server.max_buffered_bytes_per_client) return *server.max_buffered_bytes_per_client;
    return std::max(server.max_buffered_bytes / 8, server.max_body_bytes);
}

namespace {

using yaml::Fields;
using yaml::Result;

// A null section counts as an absent one.
template <class T>
Result read_section(const YAML::Node& n, const std::string& path, T& out, std::string_view what,
                    void (*declare)(Fields&, T&)) {
    if (n.IsNull()) return {};
    // Reading goes into a fresh T, so a key the section leaves out gets T's own default and not
    // what `out` held before.
    T value;
    Fields f;
    declare(f, value);
    if (auto r = f.read_map(n, path, what); !r) return r;
    // Reached only when the whole section was read; a failure above returns with `out` untouched.
    out = std::move(value);
    return {};
}

// Ties YAML keys to the fields of `c` by reference and reads nothing yet: the values arrive when
// read_map() runs on `f`, so `c` must still be alive then. A field missing from this list cannot
// be set from the file. Limits that span several fields, such as max_buffered_bytes against
// max_body_bytes, are checked later in validate().
void declare(Fields& f, ServerConfig& c) {
    f.add("bind", c.bind)
        .add("upstream_url", c.upstream_url)
        .add("upstream_timeout_secs", c.upstream_timeout_secs)
        .add("sanitize_tools", c.sanitize_tools)
        .add("cors_allowed_origins", c.cors_allowed_origins)
        .add("allowed_hosts", c.allowed_hosts)
        .add("max_body_bytes", c.max_body_bytes)
        .add("drop_request_headers", c.drop_request_headers)
        .add("drop_reply_headers", c.drop_reply_headers)
        .add("passthrough", c.passthrough)
        .add("max_client_model_names", c.max_client_model_names)
        .add("header_timeout_secs", c.header_timeout_secs)
        .add("body_timeout_secs", c.body_timeout_secs)
        .add("idle_timeout_secs", c.idle_timeout_secs)
        .add("max_buffered_bytes", c.max_buffered_bytes)
        .add("max_buffered_bytes_per_client", c.max_buffered_bytes_per_client)
        .add("body_min_rate_bytes", c.body_min_rate_bytes)
        .add("send_timeout_secs", c.send_timeout_secs)
        .add("max_header_bytes", c.max_header_bytes)
        .add("max_reply_bytes", c.max_reply_bytes)
        .add("upstream_connect_timeout_secs", c.upstream_connect_timeout_secs)
        .add("upstream_first_byte_timeout_secs", c.upstream_first_byte_timeout_secs)
        .add("upstream_idle_timeout_secs", c.upstream_idle_timeout_secs)
        .add("shutdown_grace_secs", c.shutdown_grace_secs)
        .add("workers", c.workers)
        .add("ui", c.ui);
}

// Shared by the local model and the upstreams, whose own declare() calls this one on the same `f`.
// The timeout keys therefore sit directly beside the owner's other keys and not in a nested
// mapping.
void declare(Fields& f, EndpointTimeouts& t) {
    f.add("connect_timeout_secs", t.connect_timeout_secs)
        .add("first_byte_timeout_secs", t.first_byte_timeout_secs)
        .add("idle_timeout_secs", t.idle_timeout_secs);
}

// A count, or the plain word `auto` for one the local server tells.
Fields::Reader number_or_auto(std::uint64_t& value, bool& is_auto) {
    // The reader holds references to both variables, so they must outlive the Fields it is added
    // to.
    return [&value, &is_auto](const YAML::Node& n, const std::string& path) -> Result {
        // yaml-cpp tags a plain scalar `?` and a quoted one `!`, so only an unquoted auto counts;
        // "auto" in quotes goes on to the number reader. The flag is assigned on every read, so a
        // number also clears it. With auto, `value` keeps what it held.
        is_auto = n.IsScalar() && n.Tag() == "?" && n.Scalar() == "auto";
        if (is_auto) return {};
        return yaml::read(n, path, value);
    };
}

// `server`, `auto` or `bytes`.
Result read_tokenizer(const YAML::Node& n, const std::string& path, TokenizerMode& out) {
    std::string word;
    if (auto r = yaml::read(n, path, word); !r) return r;
    // The accepted words come from tokenizer_mode_name(), compared exactly, so reading and naming
    // a mode cannot drift apart. A new mode has to be added to this list and to the message below.
    for (auto mode : {TokenizerMode::Server, TokenizerMode::Auto, TokenizerMode::Bytes}) {
        if (word == tokenizer_mode_name(mode)) {
            out = mode;
            return {};
        }
    }
    return std::unexpected(yaml::error_at(
        n, path, fmt::format("unknown tokenizer `{}`, expected server, auto or bytes", word)));
}

// A protocol's own base URL: http:// or https:// with a host.
Result read_base_url(const YAML::Node& n, const std::string& path, std::string& out) {
    if (auto r = yaml::read(n, path, out); !r) return r;
    auto parts = split_url(out);
    bool web = parts.scheme == "http" || parts.scheme == "https";
    if (!web || parts.authority.empty()) {
        return std::unexpected(
            yaml::error_at(n, path, "expected an http:// or https:// base URL with a host"));
    }
    while (out.ends_with('/')) out.pop_back();
    return {};
}

// A mapping from protocol names to base URLs, each protocol at most once.
Result read_endpoints(const YAML::Node& n, const std::string& path,
                      std::array<std::optional<std::string>, kProtocolCount>& out) {
    if (n.IsNull()) return {};
    if (!n.IsMap()) {
        return std::unexpected(yaml::error_at(
            n, path, "invalid type: expected a mapping from protocol names to base URLs"));
    }
    // Collected apart from `out`, so that an error in a later entry leaves the previous endpoints
    // whole, and so that a filled slot can only mean a repeat within this mapping.
    std::array<std::optional<std::string>, kProtocolCount> read{};
    for (const auto& pair : n) {
        const YAML::Node& key = pair.first;
        // A key that is itself a list or a mapping has no scalar text; it is looked up as an empty
        // name instead of asking yaml-cpp for text it does not have.
        const std::string name = key.IsScalar() ? key.Scalar() : std::string();
        const std::string at = yaml::join_path(path, name);
        auto protocol = protocol_from_name(name);
        if (!protocol) {
            return std::unexpected(yaml::error_at(
                key, at,
                fmt::format("unknown protocol `{}`, expected chat, messages, responses, "
                            "completions or embeddings",
                            name)));
        }
        // The protocol's enum value is the index into the array, so the values must stay within 0
        // to kProtocolCount - 1.
        auto& slot = read[static_cast<std::size_t>(*protocol)];
        // The mapping is walked pair by pair, so a repeated key shows up here a second time and is
        // refused; without the check the later URL would silently replace the earlier one.
        if (slot) {
            return std::unexpected(
                yaml::error_at(key, at, fmt::format("duplicate field `{}`", name)));
        }
        std::string url;
        if (auto r = read_base_url(pair.second, at, url); !r) return r;
        slot = std::move(url);
    }
    // Replaces the whole array: a protocol the mapping does not name ends up without a URL of its
    // own, even if `out` had one.
    out = std::move(read);
    return {};
}

// Settings that need more than a plain value go through add_reader(): the two that also accept
// auto, the endpoint mapping and the tokenizer word. Their readers keep references into `c`, like
// the plain fields.
void declare(Fields& f, LlmConfig& c) {
    f.add("endpoint", c.endpoint)
        .add("model", c.model)
        .add_reader("max_context", number_or_auto(c.max_context, c.max_context_auto))
        .add("temperature", c.temperature)
        .add("top_p", c.top_p)
        .add("top_k", c.top_k)
        .add("repeat_penalty", c.repeat_penalty)
        .add("timeout_secs", c.timeout_secs)
        .add("api_key", c.api_key)
        .add("failure_threshold", c.failure_threshold)
        .add("cooldown_secs", c.cooldown_secs)
        .add("health_path", c.health_path)
        .add_reader("max_in_flight", number_or_auto(c.max_in_flight, c.max_in_flight_auto))
        .add("base_url", c.base_url)
        .add("protocols", c.protocols)
        .add_reader("endpoints",
                    [&c](const YAML::Node& n, const std::string& path) {
                        return read_endpoints(n, path, c.endpoints);
                    })
        .add_reader("tokenizer", [&c](const YAML::Node& n, const std::string& path) {
            return read_tokenizer(n, path, c.tokenizer);
        });
    // Adds the timeout keys at this same level, next to `endpoint` and `model`.
    declare(f, c.timeouts);
}

// Routing rules have a syntax of their own and are handed to read_route_rules(). The range of
// confidence_threshold is not checked here but in validate().
void declare(Fields& f, RoutingConfig& c) {
    f.add("local_only_intents", c.local_only_intents)
        .add("remote_only_intents", c.remote_only_intents)
        .add("fast_local_intents", c.fast_local_intents)
        .add("confidence_threshold", c.confidence_threshold)
        .add("uncertain_fallback_to_remote", c.uncertain_fallback_to_remote)
        .add("local_models", c.local_models)
        .add_reader("rules",
                    [&c](const YAML::Node& n, const std::string& path) {
                        return read_route_rules(n, path, c.rules);
                    })
        .add("affinity_idle_secs", c.affinity_idle_secs)
        .add("affinity_max_conversations", c.affinity_max_conversations);
}

void declare(Fields& f, TextCompressionConfig& c) {
    f.add("max_files_in_listing", c.max_files_in_listing)
        .add("max_lines_per_file", c.max_lines_per_file)
        .add("max_diff_hunks", c.max_diff_hunks)
        .add("include_file_sizes", c.include_file_sizes)
        .add("include_timestamps", c.include_timestamps);
}

// Only binds the keys; the ranges of max_dimension and jpeg_quality are checked in validate(),
// after the whole file has been read.
void declare(Fields& f, ImagePipelineConfig& c) {
    f.add("enabled", c.enabled)
        .add("max_dimension", c.max_dimension)
        .add("jpeg_quality", c.jpeg_quality)
        .add("strip_metadata", c.strip_metadata)
        .add("ocr_engine", c.ocr_engine)
        .add("ocr_fallback_threshold", c.ocr_fallback_threshold)
        .add("vision_caption_max_tokens", c.vision_caption_max_tokens)
        .add("drop_decorative", c.drop_decorative)
        .add("allowed_extensions", c.allowed_extensions)
        .add("ignored_directories", c.ignored_directories);
}

void declare(Fields& f, ToolExecutionConfig& c) {
    f.add("enabled", c.enabled)
        .add("allowed_commands", c.allowed_commands)
        .add("command_timeout_sec", c.command_timeout_sec)
        .add("max_output_bytes", c.max_output_bytes)
        .add("require_confirmation_for", c.require_confirmation_for);
}

void declare(Fields& f, CacheConfig& c) {
    f.add("enabled", c.enabled)
        .add("ttl_minutes", c.ttl_minutes)
        .add("similarity_threshold", c.similarity_threshold)
        .add("image_hash_cache", c.image_hash_cache)
        .add("cache_dir", c.cache_dir);
}

void declare(Fields& f, LoggingConfig& c) {
    f.add("level", c.level)
        .add("format", c.format)
        .add("file", c.file)
        .add("include_request_id", c.include_request_id);
}

// One entry of the `upstreams` list. The protocol names and the auth header are taken as text
// here; validate() checks them and lowers the header name.
void declare(Fields& f, UpstreamConfig& c) {
    f.add("name", c.name, true)
        .add("url", c.url, true)
        .add("api_key", c.api_key)
        .add("user_agent", c.user_agent)
        .add("models", c.models)
        .add("protocols", c.protocols)
        .add("auth_header", c.auth_header);
    declare(f, c.timeouts);
}

void declare(Fields& f, ModelPrice& p) {
    f.add("model", p.model, true).add("input", p.input).add("output", p.output);
}

// A null list leaves `out` alone, while an empty sequence clears it. Any bad entry fails the whole
// list, and `out` changes only after the last one has been read.
Result read_prices(const YAML::Node& n, const std::string& path, std::vector<ModelPrice>& out) {
    if (n.IsNull()) return {};
    if (!n.IsSequence()) {
        return std::unexpected(yaml::error_at(n, path, "invalid type: expected a sequence"));
    }
    std::vector<ModelPrice> list;
    for (std::size_t i = 0; i < n.size(); ++i) {
        ModelPrice p;
        Fields f;
        declare(f, p);
        // The entry's index, counted from 0, goes into the path, so an error in the third price is
        // reported under `[2]`.
        if (auto r = f.read_map(n[i], fmt::format("{}[{}]", path, i), "struct ModelPrice"); !r) {
            return r;
        }
        list.push_back(std::move(p));
    }
    out = std::move(list);
    return {};
}

// Whether the prices make sense is decided later, by pricing_fault() in validate().
void declare(Fields& f, PricingConfig& c) {
    f.add("currency", c.currency)
        .add_reader("models", [&c](const YAML::Node& n, const std::string& path) {
            return read_prices(n, path, c.models);
        });
}

template <class T>
Fields::Reader section(T& target, std::string_view what) {
    // Binds the section's record by reference and picks the declare() overload for T from the
    // parameter type of read_section(). Because the name is looked up where this template is
    // written, an overload for a new section type must stand above it.
    return [&target, what](const YAML::Node& n, const std::string& path) {
        return read_section<T>(n, path, target, what, &declare);
    };
}

Result read_upstreams(const YAML::Node& n, const std::string& path,
                      std::vector<UpstreamConfig>& out) {
    if (n.IsNull()) return {};
    if (!n.IsSequence()) {
        return std::unexpected(yaml::error_at(n, path, "invalid type: expected a sequence"));
    }
    // Starts empty and not from `out`, so a configured list replaces the upstreams already there
    // instead of adding to them; `upstreams: []` leaves none.
    std::vector<UpstreamConfig> list;
    for (std::size_t i = 0; i < n.size(); ++i) {
        UpstreamConfig u;
        Fields f;
        declare(f, u);
        if (auto r = f.read_map(n[i], fmt::format("{}[{}]", path, i), "struct UpstreamConfig");
            !r) {
            return r;
        }
        list.push_back(std::move(u));
    }
    out = std::move(list);
    return {};
}

// Lists the top-level sections and lets read_map() walk the root mapping through them. Each
// section goes through a local value first, so it is either taken whole or not at all, but
// sections read before a failing one have already changed `c`; from_yaml() drops `c` in that case.
// An empty document has a null root and keeps all the defaults.
Result read_config(const YAML::Node& root, Config& c) {
    if (root.IsNull()) return {};
    // A present tool_execution section starts from the plain record (no "rm").
    auto tool_reader = [&c](const YAML::Node& n, const std::string& path) -> Result {
        if (n.IsNull()) return {};
        ToolExecutionConfig value;
        Fields f;
        declare(f, value);
        if (auto r = f.read_map(n, path, "struct ToolExecutionConfig"); !r) return r;
        c.tool_execution = std::move(value);
        return {};
    };
    Fields f;
    f.add_reader("server", section(c.server, "struct ServerConfig"))
        .add_reader("llm", section(c.llm, "struct LlmConfig"))
        .add_reader("routing", section(c.routing, "struct RoutingConfig"))
        .add_reader("text_compression", section(c.text_compression, "struct TextCompressionConfig"))
        .add_reader("image_pipeline", section(c.image_pipeline, "struct ImagePipelineConfig"))
        .add_reader("tool_execution", tool_reader)
        .add_reader("cache", section(c.cache, "struct CacheConfig"))
        .add_reader("logging", section(c.logging, "struct LoggingConfig"))
        .add_reader("upstreams",
                    [&c](const YAML::Node& n, const std::string& path) {
                        return read_upstreams(n, path, c.upstreams);
                    })
        .add_reader("pricing", section(c.pricing, "struct PricingConfig"))
        .add_reader("guard", [&c](const YAML::Node& n, const std::string& path) {
            return guard::read_guard(n, path, c.guard);
        });
    return f.read_map(root, "", "struct Config");
}

// "${NAME}" as the whole value names an environment variable.
std::optional<std::string> env_reference(std::string_view value) {
    // Four characters is the shortest reference, as in `${A}`; `${}` has three and stays literal
    // text. For `${KEY}`, six long, the name is the three characters from position 2.
    if (value.size() < 4 || !value.starts_with("${") || !value.ends_with("}")) return std::nullopt;
    std::string_view name = value.substr(2, value.size() - 3);
    for (std::size_t i = 0; i < name.size(); ++i) {
        char ch = name[i];
        // Letters, digits and underscores, with no digit in front. Anything else, such as `${1A}`
        // or `${A-B}`, is not an error: the caller then keeps the value as a literal key.
        bool ok = ch == '_' || (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') ||
                  (i > 0 && ch >= '0' && ch <= '9');
        if (!ok) return std::nullopt;
    }
    return std::string(name);
}

// Compiles the secret scan once the keys it must also find are known (their `${NAME}`s read).
std::optional<std::string> validate_guard(Config& c) {
    // Must run after validate() has replaced the `${NAME}` references; earlier, the scanner would
    // look for the reference text and not for the key itself. The two limits are checked even when
    // the guard is off, so a bad value shows up before someone turns it on.
    auto& g = c.guard;
    // Written as a negated range so that NaN, for which both comparisons are false, is refused
    // too.
    if (!(g.entropy_min >= 0.0f && g.entropy_min <= 8.0f)) {
        return "guard.entropy_min must be between 0.0 and 8.0";
    }
    if (g.min_length < 4 || g.min_length > 4096) {
        return "guard.min_length must be between 4 and 4096";
    }
    // With the guard off no scanner is built, so code that uses g.scanner has to look at `enabled`
    // first or expect it unset.
    if (!g.enabled) return std::nullopt;
    std::vector<std::string> keys;
    if (c.llm.api_key) keys.push_back(*c.llm.api_key);
    for (const auto& u : c.upstreams) {
        if (u.api_key) keys.push_back(*u.api_key);
    }
    auto scanner = guard::Scanner::build(g, keys);
    // A failed build becomes a validation error of the configuration, with the scanner's own
    // message.
    if (!scanner) return scanner.error();
    g.scanner = std::move(*scanner);
    return std::nullopt;
}

// Checks the configuration and also finishes it: header names are lowered, `${NAME}` keys are
// replaced by their values and the guard's scanner is built. Returns the first fault found, or
// nothing when all checks pass. The order matters in places: the keys must be resolved before
// validate_guard() runs at the end.
std::optional<std::string> validate(Config& c) {
    if (c.server.bind.empty()) return "server.bind must not be empty";
    if (c.server.workers > 1024) return "server.workers must be at most 1024";
    if (c.llm.endpoint.empty()) return "llm.endpoint must not be empty";
    float t = c.routing.confidence_threshold;
    if (t < 0.0f || t > 1.0f) return "routing.confidence_threshold must be between 0.0 and 1.0";
    if (c.server.max_body_bytes == 0) return "server.max_body_bytes must be greater than 0";
    // The shared buffer must hold at least one body of the largest size, or a request within
    // max_body_bytes could never be buffered. It also keeps the default in
    // buffered_bytes_per_client() from exceeding the whole buffer.
    if (c.server.max_buffered_bytes < c.server.max_body_bytes) {
        return "server.max_buffered_bytes must be at least server.max_body_bytes";
    }
    // Checked only when set. The lower bound lets a client send one full-size body; the upper one
    // keeps a share from exceeding the total.
    if (auto share = c.server.max_buffered_bytes_per_client;
        share && (*share < c.server.max_body_bytes || *share > c.server.max_buffered_bytes)) {
        return "server.max_buffered_bytes_per_client must be between server.max_body_bytes and "
               "server.max_buffered_bytes";
    }
    if (c.server.body_min_rate_bytes > (1u << 30)) {
        return "server.body_min_rate_bytes must be at most 1073741824";
    }
    if (c.server.max_header_bytes < 1024 || c.server.max_header_bytes > 0xffffffffu) {
        return "server.max_header_bytes must be between 1024 and 4294967295";
    }
    if (c.server.max_reply_bytes == 0) return "server.max_reply_bytes must be greater than 0";
    // Header names arrive in lower case; the list is matched against them.
    for (auto& name : c.server.drop_request_headers) name = ascii::lower(name);
    for (auto& name : c.server.drop_reply_headers) name = ascii::lower(name);
    if (c.image_pipeline.max_dimension == 0) {
        return "image_pipeline.max_dimension must be greater than 0";
    }
    if (c.image_pipeline.jpeg_quality < 1 || c.image_pipeline.jpeg_quality > 100) {
        return "image_pipeline.jpeg_quality must be between 1 and 100";
    }
    // Views into the model strings of `c.upstreams`, which must not change while the set is in
    // use. One set serves all upstreams and compares the text exactly: the same entry twice is
    // refused, also within one list, while `claude-*` and a full name it would match can stand
    // together.
    std::unordered_set<std::string_view> seen;
    for (const auto& u : c.upstreams) {
        if (u.url.empty()) return fmt::format("upstreams[{}] url must not be empty", u.name);
        for (const auto& m : u.models) {
            if (!seen.insert(m).second) {
                return fmt::format("upstreams: model '{}' is mapped to multiple upstreams", m);
            }
        }
    }
    // Only a key that is a reference as a whole is replaced; other text stays as written. The
    // variable's value is taken as it is and not searched for further references.
    for (auto& u : c.upstreams) {
        if (!u.api_key) continue;
        auto name = env_reference(*u.api_key);
        if (!name) continue;
        const char* value = std::getenv(name->c_str());
        // A variable set to the empty string counts as unset, so startup stops here instead of
        // going on with an empty key.
        if (value == nullptr || *value == '\0') {
            return fmt::format("upstreams[{}] api_key refers to unset environment variable {}",
                               u.name, *name);
        }
        u.api_key = value;
    }
    if (c.llm.api_key) {
        if (auto name = env_reference(*c.llm.api_key)) {
            const char* value = std::getenv(name->c_str());
            if (value == nullptr || *value == '\0') {
                return fmt::format("llm api_key refers to unset environment variable {}", *name);
            }
            c.llm.api_key = value;
        }
    }
    if (c.llm.failure_threshold == 0) return "llm.failure_threshold must be greater than 0";
    // Returns a message for the first name that is not a protocol; the callers put the setting's
    // place in front. An empty list passes.
    auto known = [](const std::vector<std::string>& names) -> std::optional<std::string> {
        for (const auto& n : names) {
            if (!protocol_from_name(n)) {
                return fmt::format(
                    "unknown protocol '{}' (expected chat, messages, responses, completions or "
                    "embeddings)",
                    n);
            }
        }
        return std::nullopt;
    };
    if (auto e = known(c.llm.protocols)) return "llm.protocols: " + *e;
    for (auto& u : c.upstreams) {
        if (auto e = known(u.protocols))
            return fmt::format("upstreams[{}] protocols: {}", u.name, *e);
        // Lowered before the comparison, so `X-API-Key` is accepted, and kept that way for whoever
        // reads it later.
        u.auth_header = ascii::lower(u.auth_header);
        if (u.auth_header != "authorization" && u.auth_header != "x-api-key") {
            return fmt::format("upstreams[{}] auth_header must be authorization or x-api-key",
                               u.name);
        }
    }
    // An empty path fails here too, since it does not start with a slash.
    if (!c.llm.health_path.starts_with('/')) return "llm.health_path must start with /";
    if (auto fault = pricing_fault(c.pricing)) return fault;
    return validate_guard(c);
}

std::string quoted_path(const std::filesystem::path& p) {
    return talvorin::quoted(p.string());
}

// Only existence decides which candidate is used. A path is absent when it or a directory on
// the way does not exist; one whose metadata cannot be read for another reason (a directory
// the user may not enter) is there but unreadable, and fails with that reason.
struct Presence {
    bool there = false;
    int error = 0;  // why its metadata could not be read
};

// Turns the outcome of a stat into the two cases load() needs: go on to the next candidate, or
// stop at this one. Links are followed, so a link to a missing file counts as absent.
Presence presence(const std::filesystem::path& p) {
    std::error_code ec;
    (void)std::filesystem::status(p, ec);
    if (!ec) return {true, 0};
    if (ec.value() == ENOENT || ec.value() == ENOTDIR) return {false, 0};
    // For example, a file below a directory the user may not enter gives {true, EACCES}, and
    // load() reports that instead of quietly using another configuration.
    return {true, ec.value()};
}

// Builds the path only and does not look whether the file exists. With HOME=/home/u and no
// XDG_CONFIG_HOME it is /home/u/.config/talvorin/config.yaml.
std::optional<std::filesystem::path> user_config_file() {
    std::filesystem::path base;
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    // A relative or empty XDG_CONFIG_HOME is ignored, as the XDG base directory rules ask, and
    // HOME is used instead.
    if (xdg != nullptr && *xdg == '/') {
        base = xdg;
    } else {
        const char* home = std::getenv("HOME");
        // Without a home there is no such candidate, and load() goes on to its not-found error.
        if (home == nullptr || *home == '\0') return std::nullopt;
        base = std::filesystem::path(home) / ".config";
    }
    return base / "talvorin" / "config.yaml";
}

}  // namespace

// Runs in fixed steps: parse, read into a Config that starts with the defaults, collect the
// undeclared keys, then validate. Syntax and type errors come back as parse errors, bad values as
// validation errors. Empty text gives the defaults, which still pass through validate().
std::expected<Config, ConfigError> Config::from_yaml(std::string_view text) {
    if (auto open = yaml::unterminated_quote(text))
        return std::unexpected(ConfigError::parse(*open));
    YAML::Node root;
    try {
        root = YAML::Load(std::string(text));
    } catch (const YAML::Exception& e) {
        return std::unexpected(ConfigError::parse(
            fmt::format("{} at line {} column {}", e.msg, e.mark.line + 1, e.mark.column + 1)));
    }
    Config c;
    // Has to exist before read_config() starts, since it gathers what turns up during the reading.
    // Its keys become warnings, so a misspelt setting does not stop the load.
    yaml::UndeclaredKeys undeclared;
    try {
        if (auto r = read_config(root, c); !r) {
            return std::unexpected(ConfigError::parse(r.error()));
        }
    } catch (const YAML::Exception& e) {
        // Walking the nodes can throw as well, not just parsing; caught here, it becomes an
        // ordinary error for the caller.
        return std::unexpected(ConfigError::parse(e.what()));
    }
    c.warnings = undeclared.take();
    if (auto message = validate(c)) return std::unexpected(ConfigError::validation(*message));
    return c;
}

std::expected<Config, ConfigError> Config::load_from_file(const std::filesystem::path& path) {
    std::error_code ec;
    // On Linux, fopen() opens a directory for reading without complaint and only the read fails,
    // so the case is told apart first. An error from the check itself can be ignored: the result
    // is then false, and fopen() below meets the same problem and reports it.
    if (std::filesystem::is_directory(path, ec)) {
        return std::unexpected(ConfigError::file_read(IoError::os(EISDIR)));
    }
    // stdio rather than a stream: its failures leave the operating system's reason in errno.
    errno = 0;
    // Owns the handle, so every return below closes the file; the deleter does not run when
    // fopen() gave null.
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"),
                                                         &std::fclose);
    // EIO stands in when the library failed without setting errno, so the error never carries code
    // 0, which would read as success.
    if (!file) return std::unexpected(ConfigError::file_read(IoError::os(errno ? errno : EIO)));
    std::string text;
    char buf[16384];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, file.get())) text.append(buf, n);
    // fread() returns 0 both at the end of the file and on an error. Without this check, a file
    // cut short by a failed read would be parsed as if it were complete.
    if (std::ferror(file.get())) {
        return std::unexpected(ConfigError::file_read(IoError::os(errno ? errno : EIO)));
    }
    return from_yaml(text);
}

// Tries the given path, then config/default.yaml, then the user's own file, and settles on the
// first that is there. A file that is there but unreadable or invalid ends the search with its
// error; later candidates are not tried in its place.
std::expected<Config, ConfigError> Config::load(const std::filesystem::path& path,
                                                std::filesystem::path* loaded_from) {
    auto use = [&](const std::filesystem::path& p,
                   const Presence& found) -> std::expected<Config, ConfigError> {
        // Set before the file is read, so the caller can name the file even when loading it fails.
        // When no candidate is there, it is left untouched.
        if (loaded_from) *loaded_from = p;
        if (found.error) return std::unexpected(ConfigError::file_read(IoError::os(found.error)));
        return load_from_file(p);
    };
    if (auto found = presence(path); found.there) return use(path, found);
    // Relative, so it is looked up from the directory the process was started in or has since
    // changed to.
    const std::filesystem::path fallback = "config/default.yaml";
    if (auto found = presence(fallback); found.there) {
        logging::info(logging::kConfig, "Using default configuration from: {}",
                      quoted_path(fallback));
        return use(fallback, found);
    }
    if (auto user = user_config_file()) {
        if (auto found = presence(*user); found.there) {
            logging::info(logging::kConfig, "Using user configuration from: {}",
                          quoted_path(*user));
            return use(*user, found);
        }
    }
    // Names only the path that was asked for; the fallbacks that were also tried do not appear in
    // the message.
    return std::unexpected(ConfigError::not_found(
        fmt::format("Configuration file not found: {}. Create one from config/default.yaml",
                    quoted_path(path))));
}

}  // namespace talvorin
