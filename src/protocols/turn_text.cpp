// Reading the words of a turn; the reader and the classifier both ask.
#include "protocols/turn_text.hpp"

namespace talvorin {

using json::Reader;

// The text of a content value read on its own: only string values and the `text` of
// parts whose `type` is "text" count.
MessageContent chat_content(std::string_view value) {
    MessageContent out;
    Reader r(value);
    char c = r.peek();
    if (c == '"') {
        r.read_string(out.text);
        return out;
    }
    if (c != '[') return out;
    out.is_parts = true;
    r.rewind(r.position() + 1);
    r.array_items([&](std::size_t) {
        if (r.peek() != '{') return r.skip_value();
        r.rewind(r.position() + 1);
        ContentPart part;
        bool is_text = false;
        bool ok = r.object_members([&](std::string_view key) {
            if (key == "type" && r.peek() == '"') {
                std::string_view type;
                std::string scratch;
                if (!r.read_view(type, scratch)) return false;
                is_text = type == "text";
                return true;
            }
            if (key == "text" && r.peek() == '"') return r.read_string(part.text);
            return r.skip_value();
        });
        part.type = is_text ? ContentPart::Type::Text : ContentPart::Type::Other;
        out.parts.push_back(std::move(part));
        return ok;
    });
    return out;
}

// Reads the string at the cursor and whether it is words the user typed: not blank, and
// not a block the client injected whole (wrapped in `<system-reminder>` tags). Only a
// string that may be such a block is decoded, unless `keep` asks for the text.
bool typed_string(Reader& r, bool keep, std::string& text, bool& words) {
    text.clear();
    if (keep) {
        if (!r.read_string(text)) return false;
        words = typed(text);
        return true;
    }
    const char* from = r.position();
    std::size_t length = 0;
    if (!r.scan_string(length)) return false;
    std::string_view raw(from + 1, static_cast<std::size_t>(r.position() - from) - 2);
    // Leading white space, escaped or not, then the opening tag: decode to be sure.
    std::size_t i = 0;
    while (i < raw.size()) {
        if (raw[i] == ' ' || raw[i] == '\t' || raw[i] == '\n' || raw[i] == '\r') {
            ++i;
        } else if (raw[i] == '\\' && i + 1 < raw.size() &&
                   (raw[i + 1] == 'n' || raw[i + 1] == 't' || raw[i + 1] == 'r')) {
            i += 2;
        } else {
            break;
        }
    }
    if (i == raw.size()) {
        words = false;
        return true;
    }
    if (raw.substr(i).starts_with("<system-reminder>") || raw[i] == '\\') {
        Reader again(std::string_view(from, static_cast<std::size_t>(r.position() - from)));
        if (!again.read_string(text)) return false;
        words = typed(text);
        text.clear();
        return true;
    }
    words = true;
    return true;
}

// Text the user typed: not blank, and not a block the client injected whole.
bool typed(std::string_view text) {
    constexpr std::string_view kOpen = "<system-reminder>";
    constexpr std::string_view kClose = "</system-reminder>";
    constexpr std::string_view kSpace = " \t\r\n";
    auto first = text.find_first_not_of(kSpace);
    if (first == std::string_view::npos) return false;
    text = text.substr(first, text.find_last_not_of(kSpace) - first + 1);
    return !(text.starts_with(kOpen) && text.ends_with(kClose));
}

}  // namespace talvorin
