// The `guard` section. Each pattern keeps the line it starts on, so a regex that does not
// compile is reported where the user wrote it.
#include "guard/guard_yaml.hpp"

#include <fmt/format.h>

namespace talvorin::guard {

namespace {

yaml::Result read_patterns(const YAML::Node& n, const std::string& path,
                           std::vector<GuardPattern>& out) {
    if (n.IsNull()) return {};
    if (!n.IsSequence()) {
        return std::unexpected(yaml::error_at(n, path, "invalid type: expected a sequence"));
    }
    std::vector<GuardPattern> list;
    for (std::size_t i = 0; i < n.size(); ++i) {
        GuardPattern p;
        YAML::Node entry = n[i];
        p.line = static_cast<std::size_t>(entry.Mark().line) + 1;
        yaml::Fields f;
        f.add("name", p.name, true).add("regex", p.regex).add("action", p.action);
        if (auto r = f.read_map(entry, fmt::format("{}[{}]", path, i), "struct GuardPattern"); !r) {
            return r;
        }
        list.push_back(std::move(p));
    }
    out = std::move(list);
    return {};
}

}  // namespace

yaml::Result read_guard(const YAML::Node& n, const std::string& path, GuardConfig& out) {
    if (n.IsNull()) return {};
    GuardConfig c;
    yaml::Fields f;
    f.add("enabled", c.enabled)
        .add("action", c.action)
        .add("restore", c.restore)
        .add_reader("patterns",
                    [&c](const YAML::Node& node, const std::string& p) {
                        return read_patterns(node, p, c.patterns);
                    })
        .add("allow", c.allow)
        .add("entropy_min", c.entropy_min)
        .add("min_length", c.min_length);
    if (auto r = f.read_map(n, path, "struct GuardConfig"); !r) return r;
    out = std::move(c);
    return {};
}

}  // namespace talvorin::guard
