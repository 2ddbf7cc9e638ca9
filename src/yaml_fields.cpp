// yaml-cpp converts leniently (a quoted "8" becomes 8, null becomes "null") and leaves merge
// keys and duplicate keys to the caller; this layer makes both strict.
#include "yaml_fields.hpp"

#include <fmt/format.h>
#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <unordered_set>

namespace talvorin::yaml {
namespace {

// Turns YAML nodes into typed values, or into error texts that carry the field path and source
// position. `Fields::read_map` flattens a mapping and its merge keys with `collect`, then passes
// each value to the reader of the entry with that name. The `read` overloads classify scalars
// through the `plain_*` helpers, which rely on yaml-cpp tagging an unquoted, untagged scalar `?`.
// Each overload assigns `out` only once its whole value has been accepted. Undeclared keys are not
// errors; they are noted in the innermost live `UndeclaredKeys` of the thread, if there is one.
bool is_plain(const YAML::Node& n) {
    return n.Tag() == "?";
}

// An empty plain scalar is null too, while a quoted "" or "null" carries another tag and stays a
// string.
bool is_null_scalar(const YAML::Node& n) {
    if (n.IsNull()) return true;
    if (!n.IsScalar() || !is_plain(n)) return false;
    const auto& s = n.Scalar();
    return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL";
}

std::optional<bool> plain_bool(const YAML::Node& n) {
    if (!n.IsScalar() || !is_plain(n)) return std::nullopt;
    const auto& s = n.Scalar();
    if (s == "true" || s == "True" || s == "TRUE") return true;
    if (s == "false" || s == "False" || s == "FALSE") return false;
    return std::nullopt;
}

// Integers as YAML 1.2's core schema writes them: decimal with an optional sign.
std::optional<std::int64_t> plain_int(const YAML::Node& n, bool* overflow = nullptr) {
    if (!n.IsScalar() || !is_plain(n)) return std::nullopt;
    std::string_view s = n.Scalar();
    // `std::from_chars` takes a leading minus but not a plus.
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    std::int64_t v = 0;
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // The whole text has to be consumed: `1.5` stops at the dot and is no integer. This comes
    // before the range check because an overflowing number still moves `ptr` past its digits, so
    // digits followed by letters are not reported as overflow.
    if (ptr != s.data() + s.size()) return std::nullopt;
    if (ec == std::errc::result_out_of_range) {
        // Lets the caller tell an integer that is too large from text that is no integer at all;
        // both return nullopt.
        if (overflow) *overflow = true;
        return std::nullopt;
    }
    if (ec != std::errc()) return std::nullopt;
    return v;
}

std::optional<double> plain_float(const YAML::Node& n) {
    if (!n.IsScalar() || !is_plain(n)) return std::nullopt;
    std::string_view s = n.Scalar();
    if (s == ".nan" || s == ".NaN" || s == ".NAN") return std::numeric_limits<double>::quiet_NaN();
    bool neg = false;
    std::string_view body = s;
    if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
        neg = body.front() == '-';
        body.remove_prefix(1);
    }
    if (body == ".inf" || body == ".Inf" || body == ".INF") {
        return neg ? -std::numeric_limits<double>::infinity()
                   : std::numeric_limits<double>::infinity();
    }
    // Without this check `std::from_chars` would also accept bare words such as `inf` and `nan`,
    // which are strings in YAML's core schema.
    if (body.empty() ||
        !(std::isdigit(static_cast<unsigned char>(body.front())) || body.front() == '.')) {
        return std::nullopt;
    }
    double v = 0;
    auto [ptr, ec] = std::from_chars(body.data(), body.data() + body.size(), v);
    if (ptr != body.data() + body.size()) return std::nullopt;
    if (ec == std::errc::result_out_of_range)
        v = std::numeric_limits<double>::infinity();
    else if (ec != std::errc())
        return std::nullopt;
    return neg ? -v : v;
}

// How a value is named in a type error, after serde's wording.
std::string describe(const YAML::Node& n) {
    if (!n.IsDefined() || is_null_scalar(n)) return "unit value";
    if (n.IsSequence()) return "sequence";
    if (n.IsMap()) return "map";
    if (auto b = plain_bool(n)) return fmt::format("boolean `{}`", *b);
    bool overflow = false;
    // Integers are tried before floats because `plain_float` accepts `8` as well.
    if (auto i = plain_int(n, &overflow)) return fmt::format("integer `{}`", *i);
    // No parsed value exists after an overflow, so the source text is shown.
    if (overflow) return fmt::format("integer `{}`", n.Scalar());
    if (auto f = plain_float(n)) return fmt::format("floating point `{}`", n.Scalar());
    return fmt::format("string \"{}\"", n.Scalar());
}

Result type_error(const YAML::Node& n, std::string_view path, std::string_view expected) {
    return std::unexpected(
        error_at(n, path, fmt::format("invalid type: {}, expected {}", describe(n), expected)));
}

// Text that is no integer gives a type error, while an integer outside the range of T gives a
// value error: 300 read as u8 exceeds 255 and reports "invalid value: integer `300`, expected u8".
template <class T>
Result read_unsigned(const YAML::Node& n, std::string_view path, T& out, std::string_view name) {
    bool overflow = false;
    auto v = plain_int(n, &overflow);
    if (overflow) {
        return std::unexpected(error_at(
            n, path, fmt::format("invalid value: integer `{}`, expected {}", n.Scalar(), name)));
    }
    if (!v) return type_error(n, path, name);
    // The sign is tested first, since the cast would turn -1 into 18446744073709551615, which
    // passes the u64 limit.
    if (*v < 0 || static_cast<std::uint64_t>(*v) > std::numeric_limits<T>::max()) {
        return std::unexpected(
            error_at(n, path, fmt::format("invalid value: integer `{}`, expected {}", *v, name)));
    }
    out = static_cast<T>(*v);
    return {};
}

struct Pair {
    YAML::Node key;
    YAML::Node value;
};

// Mappings one record may visit through merge keys: far more than any real configuration
// holds, far fewer than an alias bomb expands to.
constexpr std::size_t kMergeBudget = 10000;

// A quoted "<<" is an ordinary key.
bool is_merge_key(const YAML::Node& k) {
    return k.IsScalar() && is_plain(k) && k.Scalar() == "<<";
}

// The effective pairs of a mapping: its own keys in document order, then merged keys that
// it does not set itself; among several merged mappings the earlier one wins. Aliases let a
// small file merge the same mapping exponentially often, so the mappings visited are counted
// against `budget`.
Result collect(const YAML::Node& map, std::string_view path, std::vector<Pair>& out,
               std::size_t& budget, int depth = 0) {
    // `depth` bounds one chain of merges and so the recursion, while `budget` is shared by
    // reference across all branches. Fourteen levels that each merge the one below twice stay
    // shallow but would need 16383 visits, so the budget stops them.
    if (depth > 64) return std::unexpected(error_at(map, path, "merge keys nest too deeply"));
    if (budget == 0) return std::unexpected(error_at(map, path, "merge keys expand too far"));
    --budget;
    std::vector<Pair> own;
    std::vector<YAML::Node> sources;
    // Serves two purposes: finding duplicates among the mapping's own keys, and later keeping
    // merged keys from overriding what is already set.
    std::unordered_set<std::string> seen;
    for (auto it = map.begin(); it != map.end(); ++it) {
        YAML::Node k = it->first;
        YAML::Node v = it->second;
        if (is_merge_key(k)) {
            if (v.IsMap()) {
                sources.push_back(v);
            } else if (v.IsSequence()) {
                for (std::size_t i = 0; i < v.size(); ++i) {
                    YAML::Node m = v[i];
                    if (!m.IsMap()) {
                        return std::unexpected(error_at(
                            m, path, "expected a mapping or list of mappings for merging"));
                    }
                    sources.push_back(m);
                }
            } else {
                return std::unexpected(
                    error_at(v, path, "expected a mapping or list of mappings for merging"));
            }
            // Merge keys never enter `seen`, so several `<<` entries are allowed and their sources
            // add up in document order.
            continue;
        }
        // Keys are compared by text alone, so `1` and "1" are duplicates. Keys that are not
        // scalars are kept unchecked.
        if (k.IsScalar()) {
            if (!seen.insert(k.Scalar()).second) {
                return std::unexpected(
                    error_at(k, path, fmt::format("duplicate field `{}`", k.Scalar())));
            }
        }
        own.push_back({k, v});
    }
    // Runs after all own keys are known, so these win even when `<<` is written first. With own
    // x=1 and sources {x: 2, y: 3} and {y: 4, z: 5}, the result is x=1, y=3, z=5.
    for (const auto& src : sources) {
        std::vector<Pair> merged;
        // Each source resolves its own merge keys first, into a separate list; a duplicate inside
        // it fails the whole read.
        if (auto r = collect(src, path, merged, budget, depth + 1); !r) return r;
        for (auto& p : merged) {
            if (!p.key.IsScalar() || seen.insert(p.key.Scalar()).second) own.push_back(p);
        }
    }
    out.insert(out.end(), own.begin(), own.end());
    return {};
}

}  // namespace

std::string join_path(std::string_view parent, std::string_view key) {
    if (parent.empty()) return std::string(key);
    return fmt::format("{}.{}", parent, key);
}

std::string error_at(const YAML::Node& node, std::string_view path, std::string_view message) {
    auto mark = node.Mark();
    std::string where = path.empty() ? std::string() : fmt::format("{}: ", path);
    // yaml-cpp marks a node without a source position with line -1. Real positions count from
    // zero, hence the + 1 below.
    if (mark.line < 0) return fmt::format("{}{}", where, message);
    return fmt::format("{}{} at line {} column {}", where, message, mark.line + 1, mark.column + 1);
}

Result read(const YAML::Node& n, std::string_view path, std::uint64_t& out) {
    return read_unsigned(n, path, out, "u64");
}
Result read(const YAML::Node& n, std::string_view path, std::uint32_t& out) {
    return read_unsigned(n, path, out, "u32");
}
Result read(const YAML::Node& n, std::string_view path, std::uint8_t& out) {
    return read_unsigned(n, path, out, "u8");
}

// Integer text is accepted too: `8` reads as 8.0. The value is parsed as a double and then
// narrowed.
Result read(const YAML::Node& n, std::string_view path, float& out) {
    auto v = plain_float(n);
    if (!v) return type_error(n, path, "f32");
    out = static_cast<float>(*v);
    return {};
}

Result read(const YAML::Node& n, std::string_view path, double& out) {
    auto v = plain_float(n);
    if (!v) return type_error(n, path, "f64");
    out = *v;
    return {};
}

Result read(const YAML::Node& n, std::string_view path, bool& out) {
    auto v = plain_bool(n);
    if (!v) return type_error(n, path, "a boolean");
    out = *v;
    return {};
}

Result read(const YAML::Node& n, std::string_view path, std::string& out) {
    // Any other scalar is taken as written, so an unquoted `8` or `true` gives that text, while an
    // unquoted `~` is refused.
    if (!n.IsScalar() || is_null_scalar(n)) return type_error(n, path, "a string");
    out = n.Scalar();
    return {};
}

// An explicit null clears the value. An absent key is different: `read_map` then never calls the
// reader, and `out` keeps what it held.
Result read(const YAML::Node& n, std::string_view path, std::optional<std::string>& out) {
    if (is_null_scalar(n)) {
        out.reset();
        return {};
    }
    std::string s;
    if (auto r = read(n, path, s); !r) return r;
    out = std::move(s);
    return {};
}

Result read(const YAML::Node& n, std::string_view path, std::optional<std::uint64_t>& out) {
    if (is_null_scalar(n)) {
        out.reset();
        return {};
    }
    std::uint64_t v = 0;
    if (auto r = read(n, path, v); !r) return r;
    out = v;
    return {};
}

Result read(const YAML::Node& n, std::string_view path, std::vector<std::string>& out) {
    if (!n.IsSequence()) return type_error(n, path, "a sequence");
    // Items gather in a local list, so a bad element leaves `out` as it was. Its index goes into
    // the path, as in `hosts[2]`.
    std::vector<std::string> items;
    items.reserve(n.size());
    for (std::size_t i = 0; i < n.size(); ++i) {
        std::string s;
        if (auto r = read(n[i], fmt::format("{}[{}]", path, i), s); !r) return r;
        items.push_back(std::move(s));
    }
    out = std::move(items);
    return {};
}

namespace {

thread_local UndeclaredKeys* undeclared_sink = nullptr;

}  // namespace

// Live objects form a stack through `outer_`, with the newest receiving the lines. They must be
// destroyed in reverse order, on the thread that created them, for the destructor to restore the
// right sink.
UndeclaredKeys::UndeclaredKeys() : outer_(undeclared_sink) {
    undeclared_sink = this;
}

UndeclaredKeys::~UndeclaredKeys() {
    undeclared_sink = outer_;
}

// Levenshtein distance over bytes, holding a single row of the table: before pass i, `row[j]` is
// the distance from the first i-1 bytes of `a` to the first j of `b`. For "ab" and "b" the row
// goes from 0 1 to 1 1 to 2 1, so the result is 1.
std::size_t edit_distance(std::string_view a, std::string_view b) {
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            // The old value has to be saved before it is overwritten, as it is the diagonal
            // neighbour of the next column.
            std::size_t above = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] != b[j - 1])});
            diagonal = above;
        }
    }
    return row[b.size()];
}

Result Fields::read_map(const YAML::Node& node, std::string_view path,
                        std::string_view what) const {
    if (!node.IsMap()) return type_error(node, path, what);
    std::vector<Pair> pairs;
    // Each mapping read gets a fresh budget; nested mappings do not draw on their parent's.
    std::size_t budget = kMergeBudget;
    if (auto r = collect(node, path, pairs, budget); !r) return r;
    std::vector<bool> present(entries_.size(), false);
    for (const auto& [k, v] : pairs) {
        if (!k.IsScalar()) continue;
        const auto& name = k.Scalar();
        bool declared = false;
        for (std::size_t i = 0; i < entries_.size(); ++i) {
            if (entries_[i].key != name) continue;
            declared = true;
            present[i] = true;
            // Readers run in the order of `pairs`, and the first failure ends the read, so fields
            // read before it keep their new values.
            if (auto r = entries_[i].reader(v, join_path(path, name)); !r) return r;
            break;
        }
        // The search below starts from `entries_[0]`, so the list must not be empty. On equal
        // distances the entry declared first is suggested.
        if (!declared && undeclared_sink && !entries_.empty()) {
            std::string_view nearest = entries_[0].key;
            std::size_t best = edit_distance(name, nearest);
            for (const auto& e : entries_) {
                if (auto d = edit_distance(name, e.key); d < best) {
                    best = d;
                    nearest = e.key;
                }
            }
            undeclared_sink->lines_.push_back(fmt::format(
                "Unknown configuration key `{}` at line {} is ignored; the nearest declared key "
                "is `{}`",
                join_path(path, name), k.Mark().line + 1, join_path(path, nearest)));
        }
    }
    // Checked after all pairs, so a key that arrives through a merge satisfies `required`. So does
    // a key with a null value, if its reader accepts null.
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        if (entries_[i].required && !present[i]) {
            return std::unexpected(
                error_at(node, path, fmt::format("missing field `{}`", entries_[i].key)));
        }
    }
    return {};
}

}  // namespace talvorin::yaml
