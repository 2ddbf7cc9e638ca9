// Single-pass reading of a request, shared by every protocol's rules: the few members routing
// acts on are decoded, every other value is validated and skipped, and the places of `model`,
// the conversation and each of its elements are recorded so that a relay can send the
// client's own bytes.
#include "protocols/reader.hpp"

#include <fmt/format.h>

#include "json_reader.hpp"
#include "protocols/key_path.hpp"
#include "protocols/turn_text.hpp"

namespace talvorin {
namespace {

using json::Reader;

// Walks the request body once with a single Reader and fills a ChatCompletionRequest. The strict
// rules go through request() and message(), the lenient ones through conversation() and element().
// Each step returns false on failure, which stops the walk and leaves the error in the reader.
// What is kept are offsets into the body rather than pointers, while counts and flags go to the
// request's signals through signals_. run() comes first, and error() has meaning only after it
// returned false.
class Decoder {
public:
    // The text and the rules are not copied, so both must outlive the decoder.
    Decoder(std::string_view text, const ReaderRules& rules)
        : text_(text), r_(text), rules_(rules) {}

    bool run(ChatCompletionRequest& req) {
        // Set before any reading, because the member readers below write through this pointer
        // unchecked.
        signals_ = &req.signals;
        bool ok = rules_.strict ? request(req) : conversation(req);
        // A complete object followed by more input, such as `{...} x`, is refused here; without
        // this check the tail would go unnoticed.
        if (ok && r_.peek() != '\0') ok = r_.fail_syntax("trailing characters");
        if (ok) count_turns(req);
        return ok;
    }

    DecodeError error() const { return DecodeError{r_.syntax_error(), r_.message()}; }

private:
    // Byte index from the start of the body. An index stays valid when decode_request moves the
    // body into the request, where a pointer might not.
    std::size_t offset() const { return static_cast<std::size_t>(r_.position() - text_.data()); }

    // Reads the value of a member the path names: `key` is the reader's own name for it.
    template <class F>
    bool field(std::string_view key, F&& read) {
        // The step must be on the path while `read` runs, since an error formats the path at the
        // moment it is raised. Popping afterwards is harmless on failure, because the message is
        // already written.
        path_.push_key(key);
        bool ok = read();
        path_.pop();
        return ok;
    }

    // Reads a value and records where its bytes lie.
    template <class F>
    bool ranged(ByteRange& range, F&& read) {
        // Moves past whitespace first, so the range starts at the value's own first byte. In
        // `{"model": "m"}` the range of model is 10 to 13, quotes included and the end exclusive.
        r_.peek();
        std::size_t from = offset();
        // On failure the range keeps its former value.
        if (!read()) return false;
        range = {from, offset()};
        return true;
    }

    // `seen` holds one bit per tracked member of the object being read. Bits 0 and 1 are tested
    // again once the object closes, to find required members that never came, so the numbers here
    // and the masks there must agree.
    bool duplicate(std::uint32_t& seen, int bit, std::string_view key) {
        if (seen & (1u << bit)) return duplicate_error(key);
        seen |= 1u << bit;
        return true;
    }
    // Kept out of line so that the formatting does not weigh on the member readers, which call
    // duplicate() on the ordinary path. The check runs before the key is pushed, so the path names
    // the enclosing object: a second role in the third message is reported at `messages[2]`.
    [[gnu::noinline, gnu::cold]] bool duplicate_error(std::string_view key) {
        return r_.fail_data(path_.text(), fmt::format("duplicate field `{}`", key));
    }

    // Called once the object has closed, so the path names the object that lacks the member, and
    // is empty for the request itself.
    bool missing(std::string_view key) {
        return r_.fail_data(path_.text(), fmt::format("missing field `{}`", key));
    }

    // Consumes the opening bracket by stepping one byte on, which is where object_members and
    // array_items expect to start. On another value nothing is consumed and `what` becomes the
    // expectation named in the type error.
    bool begin(char open, std::string_view what) {
        if (r_.peek() == open) {
            r_.rewind(r_.position() + 1);
            return true;
        }
        return r_.fail_type(path_.text(), what);
    }

    // False means either that the value is not null or that it began with `n` and was malformed. A
    // caller that goes on to try another form must ask r_.failed() first.
    bool take_null() {
        if (r_.peek() != 'n') return false;
        return r_.skip_value();
    }

    // A string kept: copied once from the body when it needs no decoding.
    bool string(std::string& out) {
        std::string_view view;
        if (!string(view, out)) return false;
        // When the string had escapes, the view already points at the decoded text in `out`;
        // otherwise it points into the body and is copied now.
        if (view.data() != out.data()) out.assign(view);
        return true;
    }
    // A string read in place when it needs no decoding (see Reader::read_view).
    bool string(std::string_view& out, std::string& scratch) {
        // `out` may point into `scratch`, so the scratch string must live as long as the view is
        // used.
        if (r_.peek() == '"') return r_.read_view(out, scratch);
        return r_.fail_type(path_.text(), "a string");
    }

    // A boolean, or null for absent.
    bool optional_boolean(std::optional<bool>& out) {
        // The first byte picks the case and skip_value then validates the whole literal, so `tru`
        // still fails even though `out` was set.
        char c = r_.peek();
        if (c == 'n') {
            out.reset();
            return r_.skip_value();
        }
        if (c == 't' || c == 'f') {
            out = c == 't';
            return r_.skip_value();
        }
        return r_.fail_type(path_.text(), "a boolean");
    }

    bool request(ChatCompletionRequest& req) {
        if (!begin('{', "struct ChatCompletionRequest")) return false;
        std::uint32_t seen = 0;
        // The strict reader. Members it does not name are validated and skipped, and repeats are
        // refused just for the four members that carry a bit in `seen`.
        bool ok = r_.object_members([&](std::string_view key) {
            if (is_key(key, "model")) {
                return duplicate(seen, 0, key) && field("model", [&] {
                           return ranged(req.model_value, [&] { return string(req.model); });
                       });
            }
            if (is_key(key, "messages")) {
                return duplicate(seen, 1, key) && field("messages", [&] {
                           return ranged(req.messages_value,
                                         [&] { return messages(req.messages); });
                       });
            }
            if (is_key(key, "stream")) {
                return duplicate(seen, 2, key) &&
                       field("stream", [&] { return optional_boolean(req.stream); });
            }
            if (is_key(key, "stream_options")) {
                return duplicate(seen, 3, key) && field("stream_options", [&] {
                           // The range is recorded for null too, so has_stream_options, not the
                           // range, tells whether options were given.
                           return ranged(req.stream_options_value,
                                         [&] { return stream_options(req.has_stream_options); });
                       });
            }
            // Both spellings add to one counter, so a request carrying both has their items
            // summed.
            if (is_key(key, "tools") || is_key(key, "functions")) {
                return count_items(signals_->tools_declared, 1);
            }
            return r_.skip_value();
        });
        if (!ok) return false;
        // The reader stands just past the closing brace, so one byte back is the brace itself: 13
        // in `{"model": "m"}`.
        req.object_end = offset() - 1;
        if (!(seen & 1u)) return missing("model");
        if (!(seen & 2u)) return missing("messages");
        return true;
    }

    // Counts a list's items (skipping each); any other value is skipped.
    bool count_items(std::uint32_t& count, int depth) {
        // Null or any other non-list value is validated and adds nothing to the count.
        if (r_.peek() != '[') return r_.skip_value(depth);
        r_.rewind(r_.position() + 1);
        return r_.array_items([&](std::size_t) {
            ++count;
            return r_.skip_value(depth + 1);
        });
    }

    // Turns carrying the user's words, and whether the newest element is a tool result.
    void count_turns(const ChatCompletionRequest& req) {
        // With typed turns, a turn counts when it holds text the user typed, even if a tool result
        // beside it made its role Tool. Such a turn in last place therefore raises user_turns and
        // also sets newest_tool_result. For chat the role alone decides.
        const bool typed = req.protocol().typed_user_turns;
        for (const auto& m : req.messages) {
            if (typed ? m.user_text : m.role == MessageRole::User) ++signals_->user_turns;
        }
        if (!req.messages.empty() && req.messages.back().role == MessageRole::Tool) {
            signals_->newest_tool_result = true;
        }
    }

    // Names of non-text content across the protocols, shared by the strict and the lenient
    // readers; a new media type belongs here so that both notice it.
    static bool media_type(std::string_view type) {
        return type == "image_url" || type == "image" || type == "input_image" ||
               type == "input_audio" || type == "audio" || type == "file" || type == "input_file" ||
               type == "document";
    }

    bool messages(std::vector<ChatMessage>& out) {
        if (!begin('[', "a sequence")) return false;
        return r_.array_items([&](std::size_t i) {
            // Gives errors their position, as in `messages[2].role`. That is three steps of the
            // four a KeyPath can hold, so deeper named levels need a larger kMaxDepth.
            path_.push_index(i);
            out.emplace_back();
            bool ok = message(out.back());
            path_.pop();
            return ok;
        });
    }

    // Only `role` is required and protected against repeats. A role that is not a string is
    // refused, while an unfamiliar name is accepted as Other.
    bool message(ChatMessage& m) {
        r_.peek();
        std::size_t from = offset();
        if (!begin('{', "struct ChatMessage")) return false;
        std::uint32_t seen = 0;
        bool ok = r_.object_members([&](std::string_view key) {
            if (is_key(key, "role")) {
                return duplicate(seen, 0, key) && field("role", [&] {
                           std::string_view role;
                           std::string scratch;
                           if (!string(role, scratch)) return false;
                           m.role = role_from_name(role);
                           return true;
                       });
            }
            if (is_key(key, "content")) {
                // content_length adds to the length for a list, so a repeated `content` must start
                // again from zero; the last one then gives both range and length.
                m.text_length = 0;
                return ranged(m.content, [&] { return content_length(m.text_length); });
            }
            if (is_key(key, "tool_calls")) return count_items(signals_->tool_calls, 1);
            if (is_key(key, "function_call")) {
                // This member holds a single call rather than a list, so any value but null counts
                // as one.
                if (r_.peek() != 'n') ++signals_->tool_calls;
                return r_.skip_value();
            }
            return r_.skip_value();
        });
        if (!ok) return false;
        m.element = {from, offset()};
        if (!(seen & 1u)) return missing("role");
        // In the strict form any user message carries the user's words, whatever its content
        // holds.
        m.user_text = m.role == MessageRole::User;
        if (m.role == MessageRole::Tool) ++signals_->tool_results;
        return true;
    }

    // Validates a content value and measures its text: a string's decoded length, or the
    // `text` parts of a list joined by one byte each.
    bool content_length(std::uint64_t& length) {
        // A string is measured without being built. Null, numbers and objects are validated and
        // leave the length at zero.
        char c = r_.peek();
        if (c == '"') {
            std::size_t n = 0;
            if (!r_.scan_string(n)) return false;
            length = n;
            return true;
        }
        if (c != '[') return r_.skip_value();
        r_.rewind(r_.position() + 1);
        std::size_t texts = 0;
        return r_.array_items([&](std::size_t) {
            if (r_.peek() != '{') return r_.skip_value(1);
            r_.rewind(r_.position() + 1);
            bool is_text = false;
            std::size_t text = 0;
            bool has_text = false;
            bool ok = r_.object_members([&](std::string_view key) {
                if (is_key(key, "type") && r_.peek() == '"') {
                    std::string_view type;
                    std::string scratch;
                    if (!r_.read_view(type, scratch)) return false;
                    is_text = type == "text";
                    if (media_type(type)) signals_->media = true;
                    return true;
                }
                if (is_key(key, "text") && r_.peek() == '"') {
                    has_text = true;
                    return r_.scan_string(text);
                }
                return r_.skip_value(2);
            });
            // Decided when the part closes, since `type` may come after `text`. Parts "ab" and
            // "cde" give 2, then 1 + 3, so 6; a text part without a `text` string adds just its
            // joining byte.
            if (ok && is_text) {
                length += (texts++ > 0 ? 1 : 0) + (has_text ? text : 0);
            }
            return ok;
        });
    }

    // The other protocols' requests: `model` is required (Messages: `messages` too); the
    // conversation is read leniently, element by element, for what the cut and the classifier
    // need. Whatever the proxy does not read is the upstream's to judge.
    bool conversation(ChatCompletionRequest& req) {
        if (!begin('{', "an object")) return false;
        const ReaderRules& rules = rules_;
        std::uint32_t seen = 0;
        // The lenient reader. It shares the bit numbers of request(), but which members it looks
        // at depends on the rules; anything else is checked as JSON and skipped.
        bool ok = r_.object_members([&](std::string_view key) {
            if (is_key(key, "model")) {
                return duplicate(seen, 0, key) && field("model", [&] {
                           return ranged(req.model_value, [&] { return string(req.model); });
                       });
            }
            if (!rules.list_key.empty() && key == rules.list_key) {
                // Pushes the name from the rules, not the client's key, because the path keeps a
                // pointer to it.
                return duplicate(seen, 1, key) && field(rules.list_key, [&] {
                           return ranged(req.messages_value, [&] { return elements(req); });
                       });
            }
            if (is_key(key, "stream")) {
                return duplicate(seen, 2, key) &&
                       field("stream", [&] { return optional_boolean(req.stream); });
            }
            if (rules.stream_options && is_key(key, "stream_options")) {
                return duplicate(seen, 3, key) && field("stream_options", [&] {
                           return ranged(req.stream_options_value,
                                         [&] { return stream_options(req.has_stream_options); });
                       });
            }
            if (!rules.system_key.empty() && key == rules.system_key) {
                // The system prompt is not decoded; its size is that of its raw JSON, quotes and
                // brackets included.
                if (!ranged(req.system_value, [&] { return r_.skip_value(); })) return false;
                req.system_bytes = req.system_value.size();
                return true;
            }
            if (is_key(key, "tools")) return count_items(signals_->tools_declared, 1);
            // Extended thinking asked for (Messages), or a reasoning effort (Responses).
            if (is_key(key, "thinking") || is_key(key, "reasoning")) return thinking_parameter();
            for (std::string_view state : rules.state_keys) {
                if (!state.empty() && key == state) {
                    // Looks only at the first byte; the value itself is consumed by the skip_value
                    // after the loop.
                    req.previous_response = r_.peek() != 'n';
                    break;
                }
            }
            return r_.skip_value();
        });
        if (!ok) return false;
        req.object_end = offset() - 1;
        if (!(seen & 1u)) return missing("model");
        // Where the list is optional, a request without it passes with no messages at all.
        if (rules.list_required && !(seen & 2u)) return missing(rules.list_key);
        return true;
    }

    // Messages' list, or Responses' `input`: a list of items, or one plain string that is
    // the user's message.
    bool elements(ChatCompletionRequest& req) {
        // The plain string becomes a single message whose element and content are the same range.
        // Its length is the raw size, quotes included, so `"hi"` counts 4; the decoded length from
        // the scan is not used.
        if (rules_.string_input && r_.peek() == '"') {
            ChatMessage m;
            std::size_t length = 0;
            if (!ranged(m.element, [&] { return r_.scan_string(length); })) return false;
            m.content = m.element;
            m.text_length = m.element.size();
            m.user_text = true;
            req.messages.push_back(m);
            return true;
        }
        if (!begin('[', "a sequence")) return false;
        // No index is pushed here, because nothing read inside an element puts the path into an
        // error.
        return r_.array_items([&](std::size_t) {
            req.messages.emplace_back();
            return element(req.messages.back());
        });
    }

    bool element(ChatMessage& m) {
        m.role = MessageRole::Other;
        r_.peek();
        std::size_t from = offset();
        // An item that is not an object is still recorded, as Other with its raw bytes, so the
        // elements keep matching the client's list one for one.
        if (r_.peek() != '{') {
            bool ok = r_.skip_value(1);
            m.element = {from, offset()};
            m.text_length = m.element.size();
            return ok;
        }
        r_.rewind(r_.position() + 1);
        // The views may point into the scratch strings and are used after the object closes, so
        // all four are declared outside the member reader.
        std::string_view role;
        std::string_view type;
        std::string role_scratch;
        std::string type_scratch;
        bool has_role = false;
        Blocks blocks;
        bool ok = r_.object_members([&](std::string_view key) {
            if (is_key(key, "role") && r_.peek() == '"') {
                has_role = true;
                return r_.read_view(role, role_scratch);
            }
            if (is_key(key, "type") && r_.peek() == '"') return r_.read_view(type, type_scratch);
            if (is_key(key, "content")) {
                return ranged(m.content, [&] { return content_blocks(blocks); });
            }
            return r_.skip_value(2);
        });
        if (!ok) return false;
        m.element = {from, offset()};
        // The cost is every byte of the element, unlike message(), which counts decoded text
        // alone.
        m.text_length = m.element.size();
        // Without a role the item's type says what it is, and it keeps the role Other unless it is
        // a tool's output.
        if (!has_role) {
            // A tool call, its output, a reasoning item…
            if (type == "function_call" || type == "custom_tool_call") ++signals_->tool_calls;
            if (type == "function_call_output" || type == "custom_tool_call_output") {
                ++signals_->tool_results;
                m.role = MessageRole::Tool;
            }
            if (type == "reasoning") signals_->thinking = true;
            return true;
        }
        m.role = role_from_name(role);
        // A user turn is reclassified by its blocks. A tool result wins over text, giving Tool
        // with user_text still true; a turn with neither, such as one holding just an image,
        // becomes Other.
        if (m.role == MessageRole::User) {
            m.user_text = blocks.user_text;
            m.role = blocks.tool_result ? MessageRole::Tool
                     : blocks.user_text ? MessageRole::User
                                        : MessageRole::Other;
        }
        return true;
    }

    // Gathered over all blocks of a turn, so one matching block is enough and their order does not
    // matter.
    struct Blocks {
        bool user_text = false;
        bool tool_result = false;
    };

    // Tool, thinking and media blocks go straight to the request's signals; what decides the
    // turn's own role goes to `b`. A non-null `text` marks words the user typed.
    bool content_blocks(Blocks& b) {
        return typed_blocks(r_, 2, false, [&](std::string_view type, const std::string* text) {
            if (type == "tool_result") {
                b.tool_result = true;
                ++signals_->tool_results;
            } else if (type == "tool_use" || type == "server_tool_use") {
                ++signals_->tool_calls;
            } else if (type == "thinking" || type == "redacted_thinking") {
                signals_->thinking = true;
            } else if (media_type(type)) {
                signals_->media = true;
            }
            if (text) b.user_text = true;
        });
    }

    // `thinking: {"type": "enabled", …}` or a Responses `reasoning` object: anything but
    // null or a `disabled` type asks for thinking.
    bool thinking_parameter() {
        char c = r_.peek();
        if (c == 'n') return r_.skip_value();
        if (c != '{') {
            // A bare value asks for thinking unless it is `false`; skip_value then validates it.
            signals_->thinking = c != 'f';
            return r_.skip_value();
        }
        r_.rewind(r_.position() + 1);
        bool disabled = false;
        bool ok = r_.object_members([&](std::string_view key) {
            if (is_key(key, "type") && r_.peek() == '"') {
                std::string_view type;
                std::string scratch;
                if (!r_.read_view(type, scratch)) return false;
                disabled = type == "disabled";
                return true;
            }
            return r_.skip_value(2);
        });
        // Only ever sets the flag, so a disabled parameter does not erase thinking blocks already
        // found in the conversation. `{"effort": "low"}` has no disabled type and therefore asks
        // for thinking.
        if (ok && !disabled) signals_->thinking = true;
        return ok;
    }

private:
    // An object whose `include_usage`, when present, is a boolean; or null for absent.
    bool stream_options(bool& present) {
        if (take_null()) {
            present = false;
            return true;
        }
        // Separates a malformed null from a value of another kind; going on would try to read an
        // object after the reader has already failed.
        if (r_.failed()) return false;
        if (!begin('{', "struct StreamOptions")) return false;
        // Presence is what counts: `{}` sets it as well, and the value of include_usage is checked
        // for its type and then dropped.
        present = true;
        bool has = false;
        return r_.object_members([&](std::string_view key) {
            if (is_key(key, "include_usage")) {
                if (has) return r_.fail_data(path_.text(), "duplicate field `include_usage`");
                has = true;
                std::optional<bool> ignored;
                return field("include_usage", [&] { return optional_boolean(ignored); });
            }
            return r_.skip_value(1);
        });
    }

    std::string_view text_;
    Reader r_;
    const ReaderRules& rules_;
    KeyPath path_;
    RequestSignals* signals_ = nullptr;
};

}  // namespace

// Matching is exact and case-sensitive. Unknown names become Other instead of an error, and
// `developer` is treated as a system message.
MessageRole role_from_name(std::string_view name) {
    if (name == "user") return MessageRole::User;
    if (name == "system" || name == "developer") return MessageRole::System;
    if (name == "assistant") return MessageRole::Assistant;
    if (name == "tool") return MessageRole::Tool;
    return MessageRole::Other;
}

std::expected<ChatCompletionRequest, DecodeError> decode_request(std::string body,
                                                                 Endpoint endpoint) {
    // Built where it is returned: a request is not moved on its way out.
    std::expected<ChatCompletionRequest, DecodeError> out(std::in_place);
    ChatCompletionRequest& req = *out;
    // Set before protocol() is asked for the reading rules on the next line.
    req.endpoint = endpoint;
    Decoder decoder(body, req.protocol().reader);
    if (!decoder.run(req)) {
        // Replaces the request that `req` and the decoder's signals_ refer to, so neither may be
        // used after this.
        out = std::unexpected(decoder.error());
        return out;
    }
    // Comes last because the decoder reads from `body` until it is done. The recorded ranges are
    // offsets and hold for the moved string.
    req.body = std::move(body);
    return out;
}

// Decodes one message's text on demand from the request's own bytes. Chat content has its own
// reader; for the others the typed blocks are read again, this time copying each text into a part.
MessageContent content_of(const ChatCompletionRequest& request, const ChatMessage& message) {
    if (!request.protocol().typed_user_turns) return chat_content(request.bytes(message.content));
    MessageContent out;
    out.is_parts = true;
    json::Reader r(request.bytes(message.content));
    // The result is not checked, since decode_request already accepted these bytes with the same
    // block reader.
    typed_blocks(r, 0, true, [&](std::string_view, const std::string* text) {
        if (text) out.parts.push_back({ContentPart::Type::Text, *text});
    });
    return out;
}

}  // namespace talvorin
