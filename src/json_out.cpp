// Compact JSON writer. Boost.JSON's serializer prints 1.0 as 1E0 and keeps insertion order,
// neither of which suits forwarded bodies, so the proxy writes its own.
#include "json_out.hpp"

#include <algorithm>
#include <array>
#include <boost/json/value.hpp>
#include <charconv>
#include <vector>

namespace talvorin::json {
namespace {

constexpr std::array<bool, 256> make_escape_table() {
    std::array<bool, 256> t{};
    for (int c = 0; c < 0x20; ++c) t[c] = true;
    t['"'] = true;
    t['\\'] = true;
    return t;
}
constexpr auto kNeedsEscape = make_escape_table();

// Turns to_chars output into the forwarded form: "1" -> "1.0", "1e+20" -> "1e20",
// "1.5e-07" -> "1.5e-7".
void append_tidy_float(std::string& out, const char* begin, const char* end) {
    std::string_view s(begin, static_cast<std::size_t>(end - begin));
    auto e = s.find('e');
    if (e == std::string_view::npos) {
        out += s;
        if (s.find('.') == std::string_view::npos) out += ".0";
        return;
    }
    out += s.substr(0, e);
    out += 'e';
    auto exp = s.substr(e + 1);
    if (!exp.empty() && exp.front() == '+') exp.remove_prefix(1);
    bool negative = !exp.empty() && exp.front() == '-';
    if (negative) {
        out += '-';
        exp.remove_prefix(1);
    }
    while (exp.size() > 1 && exp.front() == '0') exp.remove_prefix(1);
    out += exp;
}

}  // namespace

void append_string(std::string& out, std::string_view text) {
    out += '"';
    const char* run = text.data();
    const char* end = text.data() + text.size();
    for (const char* p = run; p != end; ++p) {
        auto c = static_cast<unsigned char>(*p);
        if (!kNeedsEscape[c]) continue;
        out.append(run, static_cast<std::size_t>(p - run));
        run = p + 1;
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            default: {
                static constexpr char kHex[] = "0123456789abcdef";
                char buf[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
                out.append(buf, 6);
            }
        }
    }
    out.append(run, static_cast<std::size_t>(end - run));
    out += '"';
}

void append_u64(std::string& out, std::uint64_t v) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

void append_i64(std::string& out, std::int64_t v) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

void append_f64(std::string& out, double v) {
    char buf[32];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    append_tidy_float(out, buf, r.ptr);
}

void append_f32(std::string& out, float v) {
    char buf[32];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    append_tidy_float(out, buf, r.ptr);
}

void append_sorted(std::string& out, const boost::json::value& v) {
    switch (v.kind()) {
        case boost::json::kind::null: out += "null"; break;
        case boost::json::kind::bool_: append_bool(out, v.get_bool()); break;
        case boost::json::kind::int64: append_i64(out, v.get_int64()); break;
        case boost::json::kind::uint64: append_u64(out, v.get_uint64()); break;
        case boost::json::kind::double_: append_f64(out, v.get_double()); break;
        case boost::json::kind::string: append_string(out, v.get_string()); break;
        case boost::json::kind::array: {
            out += '[';
            bool first = true;
            for (const auto& e : v.get_array()) {
                if (!first) out += ',';
                first = false;
                append_sorted(out, e);
            }
            out += ']';
            break;
        }
        case boost::json::kind::object: {
            const auto& obj = v.get_object();
            std::vector<const boost::json::key_value_pair*> members;
            members.reserve(obj.size());
            for (const auto& kv : obj) members.push_back(&kv);
            std::sort(members.begin(), members.end(),
                      [](auto* a, auto* b) { return a->key() < b->key(); });
            out += '{';
            bool first = true;
            for (auto* kv : members) {
                if (!first) out += ',';
                first = false;
                append_string(out, kv->key());
                out += ':';
                append_sorted(out, kv->value());
            }
            out += '}';
            break;
        }
    }
}

}  // namespace talvorin::json
