// Single-pass decoding of a chat request, in document order, with the protocol's messages.
#include <fmt/format.h>

#include "json_reader.hpp"
#include "types.hpp"

namespace talvorin {
namespace {

using json::Number;
using json::Reader;

// The key path of the value being decoded, grown and shrunk as the decoder descends.
class Path {
public:
    // The view points into text_, so it goes stale at the next push or pop.
    std::string_view view() const { return text_; }
    // Returns the length before the push, which is the mark to hand back to pop. With
    // "messages[2]" in place, pushing "role" returns 11 and leaves "messages[2].role"; pop(11)
    // cuts it back. At the root the dot is left out, so the first key stands bare.
    std::size_t push_key(std::string_view key) {
        auto mark = text_.size();
        if (!text_.empty()) text_ += '.';
        text_ += key;
        return mark;
    }
    // An index follows its key without a dot, as in "messages[2]".
    std::size_t push_index(std::size_t i) {
        auto mark = text_.size();
        fmt::format_to(std::back_inserter(text_), "[{}]", i);
        return mark;
    }
    // Marks must be popped in the reverse order of the pushes: resizing to a mark beyond the
    // current length would pad the text with null characters.
    void pop(std::size_t mark) { text_.resize(mark); }

private:
    std::string text_;
};

// A recursive descent over the text. The method for a record opens the object, hands its keys to a
// lambda and then checks that the required ones came. False means that the reader holds an error,
// and callers pass it straight up, so the first error is the one reported, except where content,
// part and tool_choice try one shape and fall back. An instance serves a single run, because r_ is
// not set back to the start.
class Decoder {
public:
    explicit Decoder(std::string_view text) : r_(text) {}

    std::expected<ChatCompletionRequest, DecodeError> run() {
        ChatCompletionRequest req;
        bool ok = request(req);
        // The null character from peek stands for the end of the text, so a complete request with
        // more text behind it is refused.
        if (ok && r_.peek() != '\0') ok = r_.fail_syntax("trailing characters");
        // The syntax_error flag travels with the message, so the caller can tell malformed JSON
        // from well-formed JSON of the wrong shape.
        if (!ok) return std::unexpected(DecodeError{r_.syntax_error(), r_.message()});
        return req;
    }

    // Works on a Reader of its own. That is possible because part is static and uses neither r_
    // nor path_, which also lets content run it on a probe.
    static std::expected<ContentPart, DecodeError> single_part(std::string_view text) {
        Reader r(text);
        ContentPart p;
        bool ok = part(r, p);
        if (ok && r.peek() != '\0') ok = r.fail_syntax("trailing characters");
        if (!ok) return std::unexpected(DecodeError{r.syntax_error(), r.message()});
        return p;
    }

private:
    // Decodes the value of one named field with the path extended by its key.
    template <class F>
    bool field(std::string_view key, F&& decode) {
        // The key is popped after a failure too. By then the failing call inside decode has been
        // given the full path, and path_ names the enclosing object again.
        auto mark = path_.push_key(key);
        bool ok = decode();
        path_.pop(mark);
        return ok;
    }

    // Each object has its own `seen` word with one bit per known key, and the bit numbers must
    // agree with the masks tested at its end: bit 0 is 1u, bit 1 is 2u, bit 2 is 4u. It runs
    // before field pushes the key, so the error carries the path of the enclosing object. The bit
    // is set before the value is read, so a null counts as well: `"stop":null,"stop":[]` is a
    // duplicate.
    bool duplicate(std::uint32_t& seen, int bit, std::string_view key) {
        if (seen & (1u << bit)) {
            return r_.fail_data(path_.view(), fmt::format("duplicate field `{}`", key));
        }
        seen |= 1u << bit;
        return true;
    }

    // Called once the object's members have been read, when path_ names that object again: a third
    // message without a role is reported at "messages[2]".
    bool missing(std::string_view key) {
        return r_.fail_data(path_.view(), fmt::format("missing field `{}`", key));
    }

    bool begin_object(std::string_view what) {
        if (r_.peek() == '{') {
            // peek leaves the brace in place, and rewind sets the position outright, so here it
            // serves to step forward.
            r_.rewind(r_.position() + 1);
            return true;
        }
        return r_.fail_type(path_.view(), what);
    }

    // A null is refused here like any other value that is not an array, so optional lists must go
    // through take_null first.
    bool begin_array() {
        if (r_.peek() == '[') {
            r_.rewind(r_.position() + 1);
            return true;
        }
        return r_.fail_type(path_.view(), "a sequence");
    }

    // True when the value is null (consumed); optional fields treat it as absent.
    bool take_null() {
        // False has two meanings: the value does not begin with n, or it does and is malformed, as
        // in `nul`. Callers therefore look at r_.failed() before they try to decode another type.
        if (r_.peek() != 'n') return false;
        boost::json::value v;
        return r_.read_value(v);
    }

    bool string(std::string& out) {
        if (r_.peek() == '"') return r_.read_string(out);
        return r_.fail_type(path_.view(), "a string");
    }

    // Null and an absent key both leave `out` without a value, while "" gives a present but empty
    // string.
    bool optional_string(std::optional<std::string>& out) {
        if (r_.peek() == 'n') {
            out.reset();
            return take_null() || !r_.failed();
        }
        out.emplace();
        return string(*out);
    }

    bool boolean(bool& out) {
        char c = r_.peek();
        if (c == 't' || c == 'f') {
            boost::json::value v;
            if (!r_.read_value(v)) return false;
            // A value that begins with t or f and reads without error can only be true or false,
            // so get_bool needs no check of the type first.
            out = v.get_bool();
            return true;
        }
        return r_.fail_type(path_.view(), "a boolean");
    }

    // Accepts integers as well as fractions. Whatever kind the reader found goes through double
    // and is then narrowed, so 0.1 is kept with float precision only.
    bool f32(std::optional<float>& out) {
        char c = r_.peek();
        if (c == '-' || (c >= '0' && c <= '9')) {
            Number n;
            if (!r_.read_number(n)) return false;
            double d = n.kind == Number::Kind::U64   ? static_cast<double>(n.u)
                       : n.kind == Number::Kind::I64 ? static_cast<double>(n.i)
                                                      : n.f;
            out = static_cast<float>(d);
            return true;
        }
        return r_.fail_type(path_.view(), "f32");
    }

    // Tells two errors apart: a fraction is the wrong type, while an integer outside the range is
    // a wrong value and is quoted in the message as n.text.
    bool u32(std::optional<std::uint32_t>& out) {
        char c = r_.peek();
        if (c == '-' || (c >= '0' && c <= '9')) {
            const char* start = r_.position();
            Number n;
            if (!r_.read_number(n)) return false;
            if (n.kind == Number::Kind::F64) {
                // read_number has moved past the number, so the reader goes back to its start
                // before the type error is raised.
                r_.rewind(start);
                return r_.fail_type(path_.view(), "u32");
            }
            // Kind I64 is refused without looking at n.i, and n.u is compared only for the
            // remaining kind. So 4294967295 passes, while 4294967296 and -1 fail.
            if (n.kind == Number::Kind::I64 || n.u > UINT32_MAX) {
                return r_.fail_data(path_.view(),
                                    fmt::format("invalid value: integer `{}`, expected u32", n.text));
            }
            out = static_cast<std::uint32_t>(n.u);
            return true;
        }
        return r_.fail_type(path_.view(), "u32");
    }

    // Keeps an unknown member as parsed JSON. Repeating such a key is no error: the later value
    // replaces the earlier one, unlike the known keys, which go through duplicate.
    bool extra(ExtraMap& map, const std::string& key) {
        boost::json::value v;
        if (!r_.read_value(v)) return false;
        map.insert_or_assign(key, std::move(v));
        return true;
    }

    // The element is created first and `item` fills it in place, so the reference must not be kept
    // once `out` grows again. If `item` fails, the half-filled element stays in `out`; run then
    // returns the error and drops the whole request.
    template <class T, class F>
    bool list(std::vector<T>& out, F&& item) {
        if (!begin_array()) return false;
        return r_.array_items([&](std::size_t i) {
            auto mark = path_.push_index(i);
            out.emplace_back();
            bool ok = item(out.back());
            path_.pop(mark);
            return ok;
        });
    }

    // Members may come in any order, which is why the required ones are checked only at the end. A
    // null `model` or `messages` is a type error, whereas the optional fields read null as absent.
    bool request(ChatCompletionRequest& req) {
        if (!begin_object("struct ChatCompletionRequest")) return false;
        std::uint32_t seen = 0;
        bool ok = r_.object_members([&](const std::string& key) {
            if (key == "model") {
                return duplicate(seen, 0, key) && field(key, [&] { return string(req.model); });
            }
            if (key == "messages") {
                return duplicate(seen, 1, key) && field(key, [&] {
                           return list(req.messages, [&](ChatMessage& m) { return message(m); });
                       });
            }
            if (key == "temperature") {
                return duplicate(seen, 2, key) &&
                       field(key, [&] { return take_null() || (!r_.failed() && f32(req.temperature)); });
            }
            if (key == "top_p") {
                return duplicate(seen, 3, key) &&
                       field(key, [&] { return take_null() || (!r_.failed() && f32(req.top_p)); });
            }
            if (key == "max_tokens") {
                return duplicate(seen, 4, key) &&
                       field(key, [&] { return take_null() || (!r_.failed() && u32(req.max_tokens)); });
            }
            if (key == "stream") {
                return duplicate(seen, 5, key) && field(key, [&] {
                           // Null leaves `stream` without a value, which stays distinct from an
                           // explicit false.
                           if (take_null()) return true;
                           if (r_.failed()) return false;
                           bool b = false;
                           if (!boolean(b)) return false;
                           req.stream = b;
                           return true;
                       });
            }
            if (key == "stream_options") {
                return duplicate(seen, 6, key) && field(key, [&] {
                           if (take_null()) return true;
                           if (r_.failed()) return false;
                           req.stream_options.emplace();
                           return stream_options(*req.stream_options);
                       });
            }
            if (key == "tools") {
                return duplicate(seen, 7, key) && field(key, [&] {
                           if (take_null()) return true;
                           if (r_.failed()) return false;
                           // Created only after the null check, so `"tools":[]` gives an empty
                           // list and `"tools":null` gives none.
                           req.tools.emplace();
                           return list(*req.tools, [&](Tool& t) { return tool(t); });
                       });
            }
            if (key == "tool_choice") {
                return duplicate(seen, 8, key) && field(key, [&] {
                           if (take_null()) return true;
                           if (r_.failed()) return false;
                           return tool_choice(req.tool_choice);
                       });
            }
            if (key == "stop") {
                return duplicate(seen, 9, key) && field(key, [&] {
                           if (take_null()) return true;
                           if (r_.failed()) return false;
                           req.stop.emplace();
                           return list(*req.stop, [&](std::string& s) { return string(s); });
                       });
            }
            // Unknown members of the request are kept in `extra`, as are those of a message;
            // inside tools, tool calls and content parts they are skipped.
            return extra(req.extra, key);
        });
        if (!ok) return false;
        // If both are missing, `model` is the one reported, because it is tested first.
        if (!(seen & 1u)) return missing("model");
        if (!(seen & 2u)) return missing("messages");
        return true;
    }

    // The names are matched exactly, case included, so "User" ends in the error, which quotes the
    // name as it was sent.
    bool role(MessageRole& out) {
        std::string s;
        if (!string(s)) return false;
        if (s == "system") out = MessageRole::System;
        else if (s == "user") out = MessageRole::User;
        else if (s == "assistant") out = MessageRole::Assistant;
        else if (s == "tool") out = MessageRole::Tool;
        else {
            return r_.fail_data(
                path_.view(),
                fmt::format("unknown variant `{}`, expected one of `system`, `user`, `assistant`, "
                            "`tool`",
                            s));
        }
        return true;
    }

    // Both `role` and `content` are required of every message, whatever its role. A null `content`
    // does not count as absent either: content has no branch for it and reports that no variant
    // matched.
    bool message(ChatMessage& m) {
        if (!begin_object("struct ChatMessage")) return false;
        std::uint32_t seen = 0;
        bool ok = r_.object_members([&](const std::string& key) {
            if (key == "role") return duplicate(seen, 0, key) && field(key, [&] { return role(m.role); });
            if (key == "content") {
                return duplicate(seen, 1, key) && field(key, [&] { return content(m.content); });
            }
            if (key == "name") {
                return duplicate(seen, 2, key) && field(key, [&] { return optional_string(m.name); });
            }
            if (key == "tool_call_id") {
                return duplicate(seen, 3, key) &&
                       field(key, [&] { return optional_string(m.tool_call_id); });
            }
            if (key == "tool_calls") {
                return duplicate(seen, 4, key) && field(key, [&] {
                           if (take_null()) return true;
                           if (r_.failed()) return false;
                           m.tool_calls.emplace();
                           return list(*m.tool_calls, [&](ToolCall& c) { return tool_call(c); });
                       });
            }
            return extra(m.extra, key);
        });
        if (!ok) return false;
        if (!(seen & 1u)) return missing("role");
        if (!(seen & 2u)) return missing("content");
        return true;
    }

    // Untagged: a string, else an array of parts; anything else, or a part that does not
    // decode, is reported once the whole value has been read.
    bool content(MessageContent& out) {
        // Taken before peek, so that the fallback below can read the whole value again from its
        // beginning.
        const char* start = r_.position();
        char c = r_.peek();
        if (c == '"') {
            out.is_parts = false;
            return r_.read_string(out.text);
        }
        if (c == '[') {
            out.is_parts = true;
            // The parts are tried on a copy of the reader and into a local vector. An error about
            // their shape is then recorded in the copy alone, and r_ stays usable for the
            // fallback.
            Reader probe = r_;
            std::vector<ContentPart> parts;
            if (parts_into(probe, parts)) {
                r_ = probe;
                out.parts = std::move(parts);
                return true;
            }
            // Malformed JSON cannot be another variant, so the probe's own error is adopted in
            // place of the general one.
            if (probe.syntax_error()) {
                r_ = probe;
                return false;
            }
        }
        // Reached by a value of another type and by an array with a part that does not decode. For
        // `[{"type":"text"}]` the probe fails on the missing `text`, that error is dropped, the
        // array is skipped whole and the general message is raised. Skipping first means that
        // broken JSON later in the value is reported as such instead.
        r_.rewind(start);
        if (!r_.skip_value()) return false;
        return r_.fail_data(path_.view(), "data did not match any variant of untagged enum MessageContent");
    }

    static bool parts_into(Reader& r, std::vector<ContentPart>& parts) {
        // The caller has already seen the opening bracket, so it is stepped over without a test.
        r.rewind(r.position() + 1);
        return r.array_items([&](std::size_t) {
            parts.emplace_back();
            return part(r, parts.back());
        });
    }

    // A part tagged by "type"; the tag may come after the other keys.
    static bool part(Reader& r, ContentPart& out) {
        if (r.peek() != '{') return r.fail_type("", "internally tagged enum ContentPart");
        r.rewind(r.position() + 1);
        // Nothing can be judged until the tag is known, so both payloads are collected with a flag
        // for a bad one, and only the tagged one is checked after the loop. With
        // `{"text":5,"type":"image_url","image_url":{"url":"x"}}` text_bad is set but not
        // consulted, and the part is accepted.
        std::optional<std::string> type;
        std::optional<std::string> text;
        bool text_bad = false;
        std::optional<ImageUrl> image;
        bool image_bad = false;
        bool ok = r.object_members([&](const std::string& key) {
            if (key == "type") {
                if (r.peek() != '"') return r.fail_type("", "a string");
                type.emplace();
                return r.read_string(*type);
            }
            if (key == "text") {
                if (r.peek() != '"') {
                    // The flag is not cleared again: a text part with a bad `text` fails even if a
                    // good one follows. Two good ones are no error, and the later one is used.
                    text_bad = true;
                    return r.skip_value();
                }
                text.emplace();
                return r.read_string(*text);
            }
            if (key == "image_url") {
                ImageUrl img;
                // Decoded on a copy, so that a wrong shape leaves `r` in front of the value, ready
                // for skip_value, and without an error.
                Reader probe = r;
                if (image_url(probe, img)) {
                    r = probe;
                    image = std::move(img);
                    return true;
                }
                if (probe.syntax_error()) {
                    r = probe;
                    return false;
                }
                image_bad = true;
                return r.skip_value();
            }
            return r.skip_value();
        });
        if (!ok) return false;
        if (!type) return r.fail_data("", "missing field `type`");
        if (*type == "text") {
            if (text_bad) return r.fail_data("", "invalid type, expected a string");
            if (!text) return r.fail_data("", "missing field `text`");
            out.type = ContentPart::Type::Text;
            out.text = std::move(*text);
            return true;
        }
        if (*type == "image_url") {
            if (image_bad) return r.fail_data("", "invalid type, expected struct ImageUrl");
            if (!image) return r.fail_data("", "missing field `image_url`");
            out.type = ContentPart::Type::ImageUrl;
            out.image_url = std::move(*image);
            return true;
        }
        return r.fail_data(
            "", fmt::format("unknown variant `{}`, expected `text` or `image_url`", *type));
    }

    // Needs `url` as a string; `detail` may be null or absent. Repeated keys are not refused, and
    // the last value stands.
    static bool image_url(Reader& r, ImageUrl& out) {
        if (r.peek() != '{') return r.fail_type("", "struct ImageUrl");
        r.rewind(r.position() + 1);
        bool has_url = false;
        bool ok = r.object_members([&](const std::string& key) {
            if (key == "url") {
                if (r.peek() != '"') return r.fail_type("url", "a string");
                has_url = true;
                return r.read_string(out.url);
            }
            if (key == "detail") {
                if (r.peek() == 'n') {
                    out.detail.reset();
                    return r.skip_value();
                }
                if (r.peek() != '"') return r.fail_type("detail", "a string");
                out.detail.emplace();
                return r.read_string(*out.detail);
            }
            return r.skip_value();
        });
        if (!ok) return false;
        if (!has_url) return r.fail_data("", "missing field `url`");
        return true;
    }

    // All three of `id`, `type` and `function` are required, and other members are skipped. `type`
    // may be any string.
    bool tool_call(ToolCall& c) {
        if (!begin_object("struct ToolCall")) return false;
        std::uint32_t seen = 0;
        bool ok = r_.object_members([&](const std::string& key) {
            if (key == "id") return duplicate(seen, 0, key) && field(key, [&] { return string(c.id); });
            if (key == "type") return duplicate(seen, 1, key) && field(key, [&] { return string(c.type); });
            if (key == "function") {
                return duplicate(seen, 2, key) && field(key, [&] {
                           return name_pair("struct ToolCallFunction", "arguments", c.function.name,
                                            c.function.arguments);
                       });
            }
            return r_.skip_value();
        });
        if (!ok) return false;
        if (!(seen & 1u)) return missing("id");
        if (!(seen & 2u)) return missing("type");
        if (!(seen & 4u)) return missing("function");
        return true;
    }

    // An object of two required strings, `name` and `second`.
    bool name_pair(std::string_view what, std::string_view second, std::string& name,
                   std::string& other) {
        // `name` is tested first, so `second` has to be a different key. The value under `second`
        // must be a JSON string: `arguments` given as an object is a type error, and the contents
        // of the string are not looked into.
        if (!begin_object(what)) return false;
        std::uint32_t seen = 0;
        bool ok = r_.object_members([&](const std::string& key) {
            if (key == "name") return duplicate(seen, 0, key) && field(key, [&] { return string(name); });
            if (key == second) {
                return duplicate(seen, 1, key) && field(key, [&] { return string(other); });
            }
            return r_.skip_value();
        });
        if (!ok) return false;
        if (!(seen & 1u)) return missing("name");
        if (!(seen & 2u)) return missing(second);
        return true;
    }

    bool tool(Tool& t) {
        if (!begin_object("struct Tool")) return false;
        std::uint32_t seen = 0;
        bool ok = r_.object_members([&](const std::string& key) {
            if (key == "type") return duplicate(seen, 0, key) && field(key, [&] { return string(t.type); });
            if (key == "function") {
                return duplicate(seen, 1, key) && field(key, [&] { return tool_function(t.function); });
            }
            return r_.skip_value();
        });
        if (!ok) return false;
        if (!(seen & 1u)) return missing("type");
        if (!(seen & 2u)) return missing("function");
        return true;
    }

    // `description` is required here and may not be null.
    bool tool_function(ToolFunction& f) {
        if (!begin_object("struct ToolFunction")) return false;
        std::uint32_t seen = 0;
        bool ok = r_.object_members([&](const std::string& key) {
            if (key == "name") return duplicate(seen, 0, key) && field(key, [&] { return string(f.name); });
            if (key == "description") {
                return duplicate(seen, 1, key) && field(key, [&] { return string(f.description); });
            }
            if (key == "parameters") {
                // Takes any JSON value as it is, so there is no type to check and no key to push
                // on the path. A null passes, because the check below asks only whether the key
                // was there.
                return duplicate(seen, 2, key) && r_.read_value(f.parameters);
            }
            return r_.skip_value();
        });
        if (!ok) return false;
        if (!(seen & 1u)) return missing("name");
        if (!(seen & 2u)) return missing("description");
        if (!(seen & 4u)) return missing("parameters");
        return true;
    }

    // Untagged: any string, else {"type": …, "function": {"name": …}}.
    bool tool_choice(std::optional<ToolChoice>& out) {
        const char* start = r_.position();
        char c = r_.peek();
        if (c == '"') {
            std::string s;
            if (!r_.read_string(s)) return false;
            out = std::move(s);
            return true;
        }
        if (c == '{') {
            // Unlike content, this attempt runs on r_ itself, since the helpers it calls use that
            // member. The copy is what brings the reader back.
            Reader saved = r_;
            ToolChoiceObject obj;
            if (tool_choice_object(obj)) {
                out = std::move(obj);
                return true;
            }
            // A syntax error is kept and reported. Otherwise restoring the copy wipes out the
            // error about the shape together with the progress made, and the general message takes
            // its place.
            if (r_.syntax_error()) return false;
            r_ = saved;
        }
        r_.rewind(start);
        if (!r_.skip_value()) return false;
        return r_.fail_data(path_.view(), "data did not match any variant of untagged enum ToolChoice");
    }

    // Entered with the reader on the opening brace. The keys are not pushed on the path, because
    // tool_choice drops the shape errors raised here.
    bool tool_choice_object(ToolChoiceObject& o) {
        r_.rewind(r_.position() + 1);
        std::uint32_t seen = 0;
        bool ok = r_.object_members([&](const std::string& key) {
            if (key == "type") return duplicate(seen, 0, key) && string(o.type);
            if (key == "function") {
                if (!duplicate(seen, 1, key) || !begin_object("struct ToolChoiceFunction")) return false;
                bool has_name = false;
                bool inner = r_.object_members([&](const std::string& k) {
                    if (k == "name") {
                        if (has_name) return r_.fail_data("", "duplicate field `name`");
                        has_name = true;
                        return string(o.function.name);
                    }
                    return r_.skip_value();
                });
                if (!inner) return false;
                return has_name || missing("name");
            }
            return r_.skip_value();
        });
        if (!ok) return false;
        if (!(seen & 1u)) return missing("type");
        if (!(seen & 2u)) return missing("function");
        return true;
    }

    // An empty object is refused: once `stream_options` is given and not null, it must hold
    // `include_usage` as true or false.
    bool stream_options(StreamOptions& o) {
        if (!begin_object("struct StreamOptions")) return false;
        bool has = false;
        bool ok = r_.object_members([&](const std::string& key) {
            if (key == "include_usage") {
                if (has) return r_.fail_data(path_.view(), "duplicate field `include_usage`");
                has = true;
                return field(key, [&] { return boolean(o.include_usage); });
            }
            return r_.skip_value();
        });
        if (!ok) return false;
        return has || missing("include_usage");
    }

    // Its error state and path_ go together: the error calls take the path as it stands at that
    // moment.
    Reader r_;
    // Empty at the root, and empty again after a run, as each push is matched by a pop.
    Path path_;
};

}  // namespace

std::expected<ContentPart, DecodeError> decode_content_part(std::string_view json) {
    return Decoder::single_part(json);
}

// A fresh Decoder per call, so no position, path or error carries over from one request to the
// next.
std::expected<ChatCompletionRequest, DecodeError> decode_request(std::string_view json) {
    return Decoder(json).run();
}

}  // namespace talvorin
