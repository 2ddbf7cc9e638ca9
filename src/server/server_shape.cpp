// Reading the model servers' own descriptions.
#include "server/server_shape.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <charconv>
#include <string>

namespace talvorin {

namespace {

namespace bj = boost::json;

// Turns a local model server's JSON answer into a ServerShape. Each shape function notes the path
// it stands for, parses the body here and picks out the members that kind of server uses. Nothing
// is reported as an error: a body that is not a JSON object, or a missing or unusable member,
// leaves the figure unset, so known() tells whether anything was learnt. `source` is filled in
// even then.
std::optional<bj::value> parse(std::string_view body) {
    boost::system::error_code ec;
    bj::parse_options options;
    // Raises Boost.JSON's default nesting limit of 32; anything deeper than 256 comes back as an
    // error in `ec`.
    options.max_depth = 256;
    bj::value v = bj::parse(body, ec, {}, options);
    if (ec || !v.is_object()) return std::nullopt;
    return v;
}

// A positive integer member.
std::optional<std::uint64_t> count(const bj::object& o, std::string_view key) {
    const bj::value* v = o.if_contains(key);
    if (!v) return std::nullopt;
    // Boost.JSON stores 4096 as int64 and uses uint64 only for values too large for that, so both
    // kinds are checked. 0, -1, 4096.0 and "4096" all give none.
    if (v->is_uint64() && v->as_uint64() > 0) return v->as_uint64();
    if (v->is_int64() && v->as_int64() > 0) return static_cast<std::uint64_t>(v->as_int64());
    return std::nullopt;
}

const bj::object* object_at(const bj::object& o, std::string_view key) {
    const bj::value* v = o.if_contains(key);
    // Absent and not an object look the same to the caller: both give null.
    return v && v->is_object() ? &v->as_object() : nullptr;
}

// The entry of a model list (`data`) whose `id` is `model`, else the first.
const bj::object* model_entry(const bj::object& root, std::string_view model) {
    const bj::value* data = root.if_contains("data");
    if (!data || !data->is_array()) return nullptr;
    const bj::object* first = nullptr;
    for (const auto& item : data->as_array()) {
        if (!item.is_object()) continue;
        const auto& o = item.as_object();
        if (!first) first = &o;
        const bj::value* id = o.if_contains("id");
        if (id && id->is_string() && id->as_string() == model) return &o;
    }
    // With entries "a" and "b" and the model "c", this is "a". Null when the list holds no object
    // at all.
    return first;
}

}  // namespace

ServerShape shape_from_props(std::string_view body) {
    ServerShape s;
    s.source = "/props";
    auto v = parse(body);
    if (!v) return s;
    const auto& root = v->as_object();
    // The two figures are independent: an answer with only one of them still gives a partly filled
    // shape.
    if (const auto* settings = object_at(root, "default_generation_settings")) {
        s.context = count(*settings, "n_ctx");
    }
    s.slots = count(root, "total_slots");
    return s;
}

ServerShape shape_from_models(std::string_view body, std::string_view model) {
    ServerShape s;
    s.source = "/v1/models";
    auto v = parse(body);
    if (!v) return s;
    if (const auto* entry = model_entry(v->as_object(), model)) {
        s.context = count(*entry, "max_model_len");
    }
    return s;
}

ServerShape shape_from_lm_studio(std::string_view body, std::string_view model) {
    ServerShape s;
    s.source = "/api/v0/models";
    auto v = parse(body);
    if (!v) return s;
    if (const auto* entry = model_entry(v->as_object(), model)) {
        // The length the model was loaded with comes first; the maximum is read only when that one
        // is missing or not positive.
        s.context = count(*entry, "loaded_context_length");
        if (!s.context) s.context = count(*entry, "max_context_length");
    }
    return s;
}

ServerShape shape_from_ollama_show(std::string_view body) {
    ServerShape s;
    s.source = "/api/show";
    auto v = parse(body);
    if (!v) return s;
    const auto& root = v->as_object();
    // A Modelfile's `num_ctx` is what the server runs with; the model's own length otherwise.
    if (const bj::value* p = root.if_contains("parameters"); p && p->is_string()) {
        std::string_view text = p->as_string();
        // Takes the first number after each mention: "num_ctx 8192" gives 8192. A zero or a number
        // too large for 64 bits moves on to the next mention.
        for (auto at = text.find("num_ctx"); at != std::string_view::npos;
             at = text.find("num_ctx", at + 1)) {
            auto digits = text.find_first_of("0123456789", at);
            // No digit after this mention means none after a later one either, so the search can
            // stop.
            if (digits == std::string_view::npos) break;
            std::uint64_t n = 0;
            auto [end, ec] = std::from_chars(text.data() + digits, text.data() + text.size(), n);
            (void)end;
            if (ec == std::errc() && n > 0) {
                s.context = n;
                return s;
            }
        }
    }
    if (const auto* info = object_at(root, "model_info")) {
        for (const auto& [key, value] : *info) {
            std::string_view k = key;
            // The key starts with the model's architecture, as in "llama.context_length", so only
            // its ending is matched.
            if (!k.ends_with(".context_length")) continue;
            if (value.is_uint64() || value.is_int64()) {
                auto n = value.to_number<std::int64_t>();
                if (n > 0) s.context = static_cast<std::uint64_t>(n);
            }
        }
    }
    return s;
}

}  // namespace talvorin
