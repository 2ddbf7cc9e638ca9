// Asking the configuration where a model goes: name patterns, the upstream that lists a model
// and speaks a protocol, and the local server's URLs.
#include <string>
#include <string_view>
#include <vector>

#include "config.hpp"

namespace talvorin {

// Answers where a request goes from the loaded configuration alone, with no network access. Remote
// lookups go through `resolve_protocol`, which asks `upstream_for` for an upstream listing the
// model and otherwise applies the fallbacks. Local URLs come from `url_for`, which builds on
// `base_url_for` and then `local_base_url`. An entry containing `*` or `?` is a pattern; anything
// else is compared as an exact, case-sensitive name.
bool is_model_pattern(std::string_view name) {
    return name.find_first_of("*?") != std::string_view::npos;
}

bool glob_match(std::string_view pattern, std::string_view name) {
    // Iterative matching with one backtrack point: the last `*` seen.
    std::size_t p = 0, n = 0, star = std::string_view::npos, resume = 0;
    while (n < name.size()) {
        if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == name[n])) {
            ++p;
            ++n;
        } else if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            resume = n;
        } else if (star != std::string_view::npos) {
            // On a mismatch the last `*` takes one more byte and matching resumes just after it.
            // For `a*bc` against `abbc`, the first try fails at the second `b`; `resume` goes from
            // 1 to 2, and `bc` then matches to the end.
            p = star + 1;
            n = ++resume;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    // Pattern bytes left over mean the name was too short: `gpt-?` does not match `gpt-`.
    return p == pattern.size();
}

bool matches_any(const std::vector<std::string>& patterns, std::string_view name) {
    for (const auto& p : patterns) {
        if (is_model_pattern(p) ? glob_match(p, name) : p == name) return true;
    }
    return false;
}

const UpstreamConfig* Config::upstream_for(std::string_view model,
                                           std::optional<Protocol> protocol) const {
    auto serves = [&](const UpstreamConfig& u) {
        return !protocol || speaks(u.protocols, *protocol);
    };
    // Exact names are tried across all upstreams before any pattern, so a `claude-*` entry in an
    // earlier upstream cannot take a model that a later one names in full. The returned pointer
    // refers into `upstreams` and holds only while that vector is unchanged.
    for (const auto& u : upstreams) {
        if (!serves(u)) continue;
        for (const auto& m : u.models) {
            if (!is_model_pattern(m) && m == model) return &u;
        }
    }
    for (const auto& u : upstreams) {
        if (!serves(u)) continue;
        for (const auto& m : u.models) {
            if (is_model_pattern(m) && glob_match(m, model)) return &u;
        }
    }
    return nullptr;
}

namespace {

UpstreamSelection selection_of(const UpstreamConfig& u) {
    return UpstreamSelection{u.url, u.api_key, u.user_agent, u.timeouts, u.auth_header};
}

}  // namespace

std::optional<UpstreamSelection> Config::resolve_protocol(Protocol protocol,
                                                          std::string_view model) const {
    if (const auto* u = upstream_for(model, protocol)) return selection_of(*u);
    // Returning here means the loop below is reached only by protocols without a default upstream.
    // No key is set in this selection.
    if (protocol_info(protocol).default_upstream) {
        return UpstreamSelection{
            server.upstream_url, std::nullopt, std::nullopt, {}, "authorization"};
    }
    for (const auto& u : upstreams) {
        if (speaks(u.protocols, protocol) && u.models.empty()) return selection_of(u);
    }
    return std::nullopt;
}

std::vector<std::string> Config::configured_models() const {
    std::vector<std::string> names{llm.model};
    for (const auto& u : upstreams) {
        for (const auto& m : u.models) {
            if (!is_model_pattern(m)) names.push_back(m);
        }
    }
    return names;
}

std::string LlmConfig::url_for(Protocol protocol, std::string_view path) const {
    const auto& own = endpoints[static_cast<std::size_t>(protocol)];
    // `endpoint` is used as written, even if it lacks the usual suffix or `base_url` is set.
    if (!own && path == kChatPath) return endpoint;
    return base_url_for(protocol) + std::string(path);
}

std::string LlmConfig::base_url_for(Protocol protocol) const {
    const auto& own = endpoints[static_cast<std::size_t>(protocol)];
    return own ? *own : local_base_url();
}

std::string_view tokenizer_mode_name(TokenizerMode mode) {
    switch (mode) {
        case TokenizerMode::Server: return "server";
        case TokenizerMode::Auto: return "auto";
        case TokenizerMode::Bytes: return "bytes";
    }
    return "auto";
}

std::string LlmConfig::local_base_url() const {
    if (base_url) return *base_url;
    std::string_view e = endpoint;
    // An endpoint ending in `/v1/chat/completions` gives a base ending in `/v1`; one without the
    // suffix is kept whole.
    if (e.ends_with(kChatPath)) e.remove_suffix(kChatPath.size());
    return std::string(e);
}

}  // namespace talvorin
