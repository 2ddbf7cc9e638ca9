// The account of a loaded configuration that `--check` prints.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "config.hpp"
#include "guard/scanner.hpp"
#include "host_port.hpp"
#include "inert_keys.hpp"

namespace talvorin {

// Builds the whole account as one string, each entry ended by a newline, and returns it without
// printing or changing the configuration. It runs from the listening address through the local
// server, upstreams, routing, guard and pricing to the settings that have no effect yet. URLs pass
// through `redact_userinfo` before they are written, and API keys appear only as a state, so a new
// line showing either must do the same. The small lambdas share `out` by reference.
std::string config_summary(const Config& c) {
    auto list = [](const std::vector<std::string>& v) {
        return fmt::format("[{}]", fmt::join(v, ", "));
    };
    auto key = [](const std::optional<std::string>& k) { return k ? "set" : "none"; };
    std::string out;
    auto line = [&](const std::string& text) {
        out += text;
        out += '\n';
    };
    line(fmt::format("listen: {}", c.server.bind));
    line(fmt::format("local: {} model={} protocols={} key={}", redact_userinfo(c.llm.endpoint),
                     c.llm.model, list(c.llm.protocols), key(c.llm.api_key)));
    // With `is_auto` the number is only the value held until the server answers: 8192 prints as
    // `auto (asked of the server; 8192 until it tells)`, otherwise as plain `8192`.
    auto told = [](std::uint64_t n, bool is_auto) {
        return is_auto ? fmt::format("auto (asked of the server; {} until it tells)", n)
                       : std::to_string(n);
    };
    line(fmt::format(
        "local base_url: {} max_context={} max_in_flight={} tokenizer={}",
        redact_userinfo(c.llm.local_base_url()), told(c.llm.max_context, c.llm.max_context_auto),
        told(c.llm.max_in_flight, c.llm.max_in_flight_auto), tokenizer_mode_name(c.llm.tokenizer)));
    // Where each protocol the local server speaks goes, its own endpoint marked.
    std::string urls;
    // URLs come from `url_for`, the same function that applies the `llm.endpoints` overrides, so
    // the account follows its rules. The mark tests the override entry itself, since the URL alone
    // does not tell where it came from.
    for (const auto* e : endpoint_infos()) {
        const Protocol p = e->protocol->protocol;
        if (e->endpoint == Endpoint::CountTokens || e->endpoint == Endpoint::Other) continue;
        if (!speaks(c.llm.protocols, p)) continue;
        if (!urls.empty()) urls += ", ";
        urls += fmt::format("{} {}{}", protocol_name(p), redact_userinfo(c.llm.url_for(p, e->path)),
                            c.llm.endpoints[static_cast<std::size_t>(p)] ? " (llm.endpoints)" : "");
    }
    line(fmt::format("local endpoints: {}", urls.empty() ? "none" : urls));
    // Without a key of its own an upstream gets the client's credentials as sent.
    line(fmt::format(
        "upstream (default): {} protocols=[chat, responses, completions, embeddings] key=client's",
        redact_userinfo(c.server.upstream_url)));
    for (const auto& u : c.upstreams) {
        line(fmt::format("upstream {}: {} models={} protocols={} key={}", u.name,
                         redact_userinfo(u.url), list(u.models), list(u.protocols),
                         u.api_key ? fmt::format("set ({})", u.auth_header) : "client's"));
    }
    line(fmt::format("passthrough: {}", c.server.passthrough
                                            ? "other /v1/messages/ paths to the messages upstream, "
                                              "other /v1/ paths by model, else the default"
                                            : "off"));
    // `max_context` is the configured number here, even when the local line above shows it as
    // auto.
    line(
        fmt::format("routing: fast_local_intents={} confidence_threshold={:.2f} local_models={} "
                    "max_context={}",
                    list(c.routing.fast_local_intents), c.routing.confidence_threshold,
                    list(c.routing.local_models), c.llm.max_context));
    const auto& g = c.guard;
    line(fmt::format("guard: {} action={} restore={} entropy_min={:.2f} min_length={} allow={}",
                     g.enabled ? "on" : "off", g.action, g.restore, g.entropy_min, g.min_length,
                     g.allow.size()));
    // The scanner may be unset, in which case the guard line stands without any rule lines.
    if (g.scanner) {
        for (const auto& r : g.scanner->rules()) {
            line(fmt::format("guard rule {}: {}{}", r.name, guard::action_name(r.action),
                             r.builtin ? "" : " (configured)"));
        }
    }
    if (c.pricing.models.empty()) {
        line("pricing: none (the page shows tokens only)");
    } else {
        line(fmt::format("pricing: {} entries in {}", c.pricing.models.size(), c.pricing.currency));
    }
    line("no effect yet (read and kept, not acted on):");
    std::string_view section;
    std::string keys;
    // Writes the keys gathered for one section and empties the list. With nothing gathered it
    // writes nothing, which makes the call for the very first key harmless, when `section` is
    // still empty.
    auto flush = [&] {
        if (!keys.empty()) line(fmt::format("  {}: {}", section, keys));
        keys.clear();
    };
    for (const auto& k : inert_keys()) {
        auto dot = k.path.find('.');
        // Grouping compares only with the previous key, so keys of one section must stand next to
        // each other in `inert_keys()` or the section is printed twice. Keys `a.x`, `a.y`, `b.z`
        // give the lines `a: x, y` and `b: z`.
        if (k.path.substr(0, dot) != section) {
            flush();
            section = k.path.substr(0, dot);
        }
        if (!keys.empty()) keys += ", ";
        // For a path without a dot, `npos + 1` wraps to 0 and the whole path is written as the
        // key.
        keys += k.path.substr(dot + 1);
    }
    // The loop flushes only when the section changes, so the last group is still waiting here.
    flush();
    if (auto changed = changed_inert_keys(c); !changed.empty()) {
        line(fmt::format("set but without effect yet: {}", fmt::join(changed, ", ")));
    }
    return out;
}

}  // namespace talvorin
