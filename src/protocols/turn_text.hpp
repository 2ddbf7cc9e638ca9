// The words a user typed in a turn: chat's content text, and for Messages and Responses the
// text blocks that are not tool results or reminders the client injected whole.
#pragma once

#include <string>
#include <string_view>

#include "json_reader.hpp"
#include "types.hpp"

namespace talvorin {

// The text of a chat content value read on its own: only string values and the `text` of
// parts whose `type` is "text" count.
MessageContent chat_content(std::string_view value);

// Reads the string at the cursor and whether it is words the user typed: not blank, and not
// a block the client injected whole (wrapped in `<system-reminder>` tags). Only a string that
// may be such a block is decoded, unless `keep` asks for the text.
bool typed_string(json::Reader& r, bool keep, std::string& text, bool& words);
// Text the user typed: not blank, and not a block the client injected whole.
bool typed(std::string_view text);

// Walks a content value of Messages or Responses: `on_block(type, text)` gets every
// block's type, with its text when that is words the user typed (a string content
// comes as a "text" block). With `keep` false the text is judged without being kept (the
// callback then gets an empty text for typed words).
template <class F>
bool typed_blocks(json::Reader& r, int depth, bool keep, F&& on_block) {
    std::string text;
    bool words = false;
    char c = r.peek();
    if (c == '"') {
        if (!typed_string(r, keep, text, words)) return false;
        on_block("text", words ? &text : nullptr);
        return true;
    }
    if (c != '[') return r.skip_value(depth);
    r.rewind(r.position() + 1);
    return r.array_items([&](std::size_t) {
        if (r.peek() != '{') return r.skip_value(depth + 1);
        r.rewind(r.position() + 1);
        std::string_view type;
        std::string type_scratch;
        words = false;
        bool has_text = false;
        bool ok = r.object_members([&](std::string_view key) {
            if (key == "type" && r.peek() == '"') return r.read_view(type, type_scratch);
            if (key == "text" && r.peek() == '"') {
                has_text = true;
                return typed_string(r, keep, text, words);
            }
            return r.skip_value(depth + 2);
        });
        if (!ok) return false;
        words = words && has_text && (type == "text" || type == "input_text");
        on_block(type, words ? &text : nullptr);
        return true;
    });
}

}  // namespace talvorin
