// The scan. Hyperscan reports each match with its leftmost start; the rule's check decides on
// the spot, so the scan keeps only findings. Scratch space is per thread (a scan never waits),
// grown to fit whichever database the thread scans with.
#include "guard/scanner.hpp"

#include <fmt/format.h>
#include <hs/hs.h>
#include <algorithm>
#include <atomic>
#include <optional>

#include "ascii.hpp"
#include "config.hpp"
#include "guard/json_text.hpp"

namespace talvorin::guard {

namespace {

struct ScratchHolder {
    hs_scratch_t* scratch = nullptr;
    std::uint64_t fits = 0;  // the scanner it was last grown for
    ~ScratchHolder() {
        if (scratch) hs_free_scratch(scratch);
    }
};

std::atomic<std::uint64_t> next_scanner_id{1};

// Checking a scratch against a database costs more than scanning a small body: it is done
// once per thread and scanner (a reload builds a new one, with a new id).
hs_scratch_t* thread_scratch(const hs_database_t* db, std::uint64_t id) {
    thread_local ScratchHolder holder;
    if (holder.fits != id) {
        if (hs_alloc_scratch(db, &holder.scratch) != HS_SUCCESS) return nullptr;
        holder.fits = id;
    }
    return holder.scratch;
}

// A configured key as a pattern: every byte but letters and digits escaped, a slash also
// matched as JSON's `\/`.
std::string literal_pattern(std::string_view key) {
    std::string out;
    for (char c : key) {
        if (ascii::is_alnum(c)) {
            out += c;
        } else if (c == '/') {
            out += R"((?:\\?/))";
        } else {
            out += fmt::format("\\x{:02x}", static_cast<unsigned char>(c));
        }
    }
    return out;
}

std::string path_form(std::string_view allow) {
    std::string out;
    for (char c : allow.substr(2)) out += c == '.' ? '/' : c;
    return out;
}

}  // namespace

bool platform_supported() {
    return hs_valid_platform() == HS_SUCCESS;
}

int severity(Action action) {
    switch (action) {
        case Action::Block: return 4;
        case Action::Local: return 3;
        case Action::Redact: return 2;
        case Action::Log: return 1;
        case Action::Off: return 0;
    }
    return 0;
}

// One scan's state, handed to the matcher's callback.
struct ScanRun {
    const Scanner& scanner;
    std::string_view text;
    std::vector<Finding>& out;
    bool escaped = false;  // a printable `\u00XX` was seen

    static int on_match(unsigned id, unsigned long long from, unsigned long long to, unsigned,
                        void* context) {
        auto& run = *static_cast<ScanRun*>(context);
        if (id == run.scanner.marker_id_) {
            run.escaped = true;
            return 0;
        }
        const auto& p = run.scanner.patterns_[id];
        auto range = extract(p.shape, run.text, static_cast<std::size_t>(from),
                             static_cast<std::size_t>(to), run.scanner.settings_);
        if (!range || range->end <= range->begin) return 0;
        // A pattern of the user's reports every end of a longer match: one finding grows.
        if (!run.out.empty() && run.out.back().rule == p.rule &&
            range->begin <= run.out.back().end && range->end >= run.out.back().begin) {
            auto& last = run.out.back();
            last.begin = std::min(last.begin, range->begin);
            last.end = std::max(last.end, range->end);
            return 0;
        }
        run.out.push_back({p.rule, range->begin, range->end});
        return 0;
    }

    bool run(const hs_database_t* db) {
        hs_scratch_t* scratch = thread_scratch(db, scanner.id_);
        if (!scratch) return false;
        return hs_scan(db, text.data(), static_cast<unsigned>(text.size()), 0, scratch, &on_match,
                       this) == HS_SUCCESS;
    }
};

// Collects the expressions of one rule set in matcher order, remembering which entry of
// `guard.patterns` each of the user's came from (for the error of one that does not compile).
struct ScanBuilder {
    const GuardConfig& config;
    Scanner& s;
    Action default_action;
    std::vector<std::string> expressions;
    std::vector<unsigned> flags;
    std::vector<std::size_t> origin;  // the patterns entry of a user's expression, else npos

    void add(std::uint32_t rule, RuleShape shape, std::string expression, unsigned flag,
             std::size_t from = std::string::npos) {
        s.patterns_.push_back({rule, shape});
        expressions.push_back(std::move(expression));
        flags.push_back(flag);
        origin.push_back(from);
    }

    std::optional<std::string> add_user(std::size_t i) {
        const auto& p = config.patterns[i];
        std::string where = fmt::format("guard.patterns[{}] ({}) at line {}", i, p.name, p.line);
        auto action = p.action ? action_from_name(*p.action) : default_action;
        if (!action) return where + ": action must be redact, local, block, log or off";
        auto known = std::find_if(s.rules_.begin(), s.rules_.end(),
                                  [&](const RuleInfo& r) { return r.name == p.name; });
        if (!p.regex) {
            if (known == s.rules_.end() || !known->builtin) {
                return where +
                       ": a pattern needs a regex (only a built-in rule's action may be "
                       "given alone)";
            }
            known->action = *action;
            return std::nullopt;
        }
        if (p.name.empty()) return where + ": a pattern needs a name";
        if (known != s.rules_.end()) return where + ": the name is taken by another rule";
        if (*action == Action::Off) return where + ": off is for built-in rules";
        s.rules_.push_back({p.name, *action, false});
        add(static_cast<std::uint32_t>(s.rules_.size() - 1), {Check::Whole}, *p.regex,
            HS_FLAG_SOM_LEFTMOST, i);
        return std::nullopt;
    }

    void add_builtins_and_keys(const std::vector<std::string>& keys) {
        auto builtins = builtin_rules();
        for (std::uint32_t r = 0; r < builtins.size(); ++r) {
            if (s.rules_[r].action == Action::Off) continue;
            add(r, builtins[r].shape, std::string(builtins[r].trigger),
                builtins[r].leftmost ? HS_FLAG_SOM_LEFTMOST : 0u);
        }
        // The proxy's own keys must never travel in a body: log alone would let them.
        Action key_action = default_action == Action::Log ? Action::Redact : default_action;
        s.rules_.push_back({"configured-key", key_action, true});
        for (const auto& k : keys) {
            if (k.size() < 8) continue;  // too short to tell from text
            add(static_cast<std::uint32_t>(s.rules_.size() - 1), {Check::Literal},
                literal_pattern(k), HS_FLAG_SOM_LEFTMOST);
        }
        // A body the matcher could not scan counts as holding a secret it must not let through.
        s.rules_.push_back({"unscannable", Action::Block, true});
        s.marker_id_ = static_cast<unsigned>(s.patterns_.size());
        // An escape's own backslash, not an escaped backslash followed by "u00".
        expressions.emplace_back(R"((?:^|[^\\])(?:\\\\)*\\u00(?:2[0-9a-fA-F]|[3-7][0-9a-fA-F]))");
        flags.push_back(HS_FLAG_SINGLEMATCH);
    }

    std::optional<std::string> compile() {
        std::vector<const char*> exprs;
        std::vector<unsigned> ids;
        for (std::size_t i = 0; i < expressions.size(); ++i) {
            exprs.push_back(expressions[i].c_str());
            ids.push_back(static_cast<unsigned>(i));
        }
        hs_compile_error_t* error = nullptr;
        if (hs_compile_multi(exprs.data(), flags.data(), ids.data(),
                             static_cast<unsigned>(exprs.size()), HS_MODE_BLOCK, nullptr, &s.db_,
                             &error) == HS_SUCCESS) {
            return std::nullopt;
        }
        std::string message = error ? error->message : "unknown error";
        int which = error ? error->expression : -1;
        if (error) hs_free_compile_error(error);
        if (which >= 0 && static_cast<std::size_t>(which) < origin.size() &&
            origin[which] != std::string::npos) {
            const auto& p = config.patterns[origin[which]];
            return fmt::format("guard.patterns[{}] ({}) at line {}: the regex does not compile: {}",
                               origin[which], p.name, p.line, message);
        }
        return "guard: the rule set does not compile: " + message;
    }
};

std::expected<std::shared_ptr<const Scanner>, std::string> Scanner::build(
    const GuardConfig& config, const std::vector<std::string>& keys) {
    if (!platform_supported()) {
        return std::unexpected(
            "guard: the secret scanner needs a processor with SSSE3, which this one lacks; set "
            "guard.enabled: false to run without it");
    }
    auto default_action = action_from_name(config.action);
    if (!default_action || *default_action == Action::Off) {
        return std::unexpected("guard.action must be redact, local, block or log");
    }
    std::shared_ptr<Scanner> s(new Scanner());
    s->id_ = next_scanner_id.fetch_add(1);
    s->settings_ = {config.entropy_min, static_cast<std::size_t>(config.min_length)};
    for (const auto& b : builtin_rules()) {
        s->rules_.push_back({std::string(b.name), *default_action, true});
    }
    ScanBuilder builder{config, *s, *default_action, {}, {}, {}};
    for (std::size_t i = 0; i < config.patterns.size(); ++i) {
        if (auto e = builder.add_user(i)) return std::unexpected(*e);
    }
    builder.add_builtins_and_keys(keys);
    if (auto e = builder.compile()) return std::unexpected(*e);
    for (const auto& a : config.allow) {
        if (a.starts_with("$.")) {
            s->allow_paths_.push_back(path_form(a));
        } else {
            s->allow_values_.push_back(a);
        }
    }
    return std::shared_ptr<const Scanner>(std::move(s));
}

Scanner::~Scanner() {
    if (db_) hs_free_database(db_);
}

void Scanner::scan_escaped(std::string_view body, std::vector<Finding>& out) const {
    for (const auto& sv : string_values(body)) {
        std::string_view raw = body.substr(sv.begin, sv.end - sv.begin);
        if (raw.find("\\u00") == std::string_view::npos) continue;
        std::vector<std::uint32_t> offsets;
        std::string decoded = decode_content(raw, &offsets);
        decoded += '\x01';  // ends a token at the string's end
        offsets.push_back(static_cast<std::uint32_t>(raw.size()));
        std::vector<Finding> inner;
        ScanRun run{*this, decoded, inner};
        run.run(db_);
        for (auto f : inner) {
            f.begin = sv.begin + offsets[f.begin];
            f.end = sv.begin + offsets[std::min<std::size_t>(f.end, offsets.size() - 1)];
            out.push_back(f);
        }
    }
}

bool Scanner::allowed(std::string_view body, const Finding& f) const {
    if (!allow_values_.empty()) {
        std::string value = decode_content(body.substr(f.begin, f.end - f.begin));
        for (const auto& a : allow_values_) {
            if (is_model_pattern(a) ? glob_match(a, value) : a == value) return true;
        }
    }
    return false;
}

std::vector<Finding> Scanner::scan(std::string_view body) const {
    std::vector<Finding> found;
    ScanRun run{*this, body, found};
    if (!run.run(db_)) {
        found.assign(1, {static_cast<std::uint32_t>(rules_.size() - 1), 0, body.size()});
        return found;
    }
    if (run.escaped) scan_escaped(body, found);
    // At one offset the rule declared first (the more specific) names the finding.
    std::sort(found.begin(), found.end(), [](const Finding& a, const Finding& b) {
        return a.begin != b.begin ? a.begin < b.begin : a.rule < b.rule;
    });
    std::vector<Finding> out;
    out.reserve(found.size());
    for (const auto& f : found) {
        if (!out.empty() && f.begin < out.back().end) {
            auto& last = out.back();
            if (severity(action(f)) > severity(action(last))) last.rule = f.rule;
            last.end = std::max(last.end, f.end);
            continue;
        }
        out.push_back(f);
    }
    std::erase_if(out, [&](const Finding& f) { return allowed(body, f); });
    if (!allow_paths_.empty() && !out.empty()) {
        auto values = string_values(body);
        std::erase_if(out, [&](const Finding& f) {
            auto it = std::upper_bound(
                values.begin(), values.end(), f.begin,
                [](std::size_t pos, const StringValue& v) { return pos < v.begin; });
            if (it == values.begin()) return false;
            --it;
            if (f.begin >= it->end) return false;
            for (const auto& p : allow_paths_) {
                if (glob_match(p, it->path) || glob_match(p + "/*", it->path)) return true;
            }
            return false;
        });
    }
    return out;
}

}  // namespace talvorin::guard
