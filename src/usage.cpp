// Reading token usage out of reply bodies.
#include "usage.hpp"

#include <boost/json/parse.hpp>

namespace talvorin {

std::optional<std::uint64_t> token_count(const boost::json::object& usage, std::string_view key) {
    const auto* v = usage.if_contains(key);
    if (!v) return std::nullopt;
    if (v->is_uint64()) return v->get_uint64();
    if (v->is_int64() && v->get_int64() >= 0) return static_cast<std::uint64_t>(v->get_int64());
    return std::nullopt;
}

std::optional<TokenCounts> usage_from_body(std::string_view body) {
    boost::json::parse_options options;
    options.max_depth = 1024;
    boost::system::error_code ec;
    auto v = boost::json::parse(body, ec, {}, options);
    if (ec) return std::nullopt;
    TokenCounts counts{0, 0};
    if (const auto* obj = v.if_object()) {
        if (const auto* usage = obj->if_contains("usage"); usage && usage->is_object()) {
            counts.first = token_count(usage->get_object(), "prompt_tokens").value_or(0);
            counts.second = token_count(usage->get_object(), "completion_tokens").value_or(0);
        }
    }
    return counts;
}

}  // namespace talvorin
