// JSON string text for the guard. The walk is a small state machine rather than a parser:
// events and bodies arrive as they were sent and only their strings matter here.
#include "guard/json_text.hpp"

#include <fmt/format.h>

namespace talvorin::guard {

void append_escaped(std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    for (char ch : text) {
        auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            default:
                if (c < 0x20) {
                    out += "\\u00";
                    out += kHex[c >> 4];
                    out += kHex[c & 15];
                } else {
                    out += ch;
                }
        }
    }
}

std::string escaped(std::string_view text, int levels) {
    std::string cur(text);
    for (int i = 0; i < levels; ++i) {
        std::string next;
        next.reserve(cur.size() + 8);
        append_escaped(next, cur);
        cur = std::move(next);
    }
    return cur;
}

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// A \uXXXX at `i` (the backslash), or -1.
long read_u(std::string_view raw, std::size_t i) {
    if (i + 6 > raw.size() || raw[i + 1] != 'u') return -1;
    long v = 0;
    for (std::size_t k = i + 2; k < i + 6; ++k) {
        int h = hex_value(raw[k]);
        if (h < 0) return -1;
        v = v * 16 + h;
    }
    return v;
}

}  // namespace

std::string decode_content(std::string_view raw, std::vector<std::uint32_t>* raw_offsets) {
    std::string out;
    out.reserve(raw.size());
    if (raw_offsets) raw_offsets->clear();
    auto emit = [&](std::string_view bytes, std::size_t from) {
        out += bytes;
        if (raw_offsets) raw_offsets->insert(raw_offsets->end(), bytes.size(), from);
    };
    std::size_t i = 0;
    while (i < raw.size()) {
        if (raw[i] != '\\' || i + 1 >= raw.size()) {
            emit(raw.substr(i, 1), i);
            ++i;
            continue;
        }
        char e = raw[i + 1];
        char simple = e == 'n'                            ? '\n'
                      : e == 't'                          ? '\t'
                      : e == 'r'                          ? '\r'
                      : e == 'b'                          ? '\b'
                      : e == 'f'                          ? '\f'
                      : e == '"' || e == '\\' || e == '/' ? e
                                                          : '\0';
        if (simple != '\0') {
            emit(std::string_view(&simple, 1), i);
            i += 2;
            continue;
        }
        long cp = read_u(raw, i);
        if (cp < 0) {
            emit(raw.substr(i, 1), i);
            ++i;
            continue;
        }
        std::size_t used = 6;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            long low = read_u(raw, i + 6);
            if (raw.size() > i + 6 && raw[i + 6] == '\\' && low >= 0xDC00 && low <= 0xDFFF) {
                cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                used = 12;
            }
        }
        std::string bytes;
        append_utf8(bytes, static_cast<std::uint32_t>(cp));
        emit(bytes, i);
        i += used;
    }
    if (raw_offsets) raw_offsets->push_back(static_cast<std::uint32_t>(raw.size()));
    return out;
}

bool escaped_at(std::string_view raw, std::size_t pos) {
    std::size_t n = 0;
    while (pos > n && raw[pos - n - 1] == '\\') ++n;
    return n % 2 == 1;
}

void InnerJson::feed(char c) {
    if (mode_ == Mode::Unknown) {
        if (c == ' ' || c == '\n' || c == '\r' || c == '\t') return;
        mode_ = c == '{' || c == '[' ? Mode::Json : Mode::Text;
        return;
    }
    if (mode_ != Mode::Json) return;
    if (escape_) {
        escape_ = false;
    } else if (in_string_ && c == '\\') {
        escape_ = true;
    } else if (c == '"') {
        in_string_ = !in_string_;
    }
}

namespace {

struct Frame {
    bool array = false;
    std::size_t index = 0;
    std::string key;
};

class Walker {
public:
    explicit Walker(std::string_view doc) : doc_(doc) {}

    std::vector<StringValue> run() {
        std::size_t i = 0;
        while (i < doc_.size()) {
            char c = doc_[i];
            if (c == '"') {
                std::size_t end = string_end(i + 1);
                if (end == std::string_view::npos) break;
                on_string(i + 1, end);
                i = end + 1;
                continue;
            }
            if (c == '{' || c == '[') {
                Frame f;
                f.array = c == '[';
                stack_.push_back(std::move(f));
                expect_key_ = !stack_.back().array;
            } else if (c == '}' || c == ']') {
                if (!stack_.empty()) stack_.pop_back();
                expect_key_ = false;
            } else if (c == ',') {
                if (!stack_.empty()) {
                    if (stack_.back().array) ++stack_.back().index;
                    expect_key_ = !stack_.back().array;
                }
            }
            ++i;
        }
        return std::move(out_);
    }

private:
    std::size_t string_end(std::size_t from) const {
        for (std::size_t i = from; i < doc_.size(); ++i) {
            if (doc_[i] == '\\') {
                ++i;
            } else if (doc_[i] == '"') {
                return i;
            }
        }
        return std::string_view::npos;
    }

    void on_string(std::size_t begin, std::size_t end) {
        if (expect_key_ && !stack_.empty()) {
            stack_.back().key = decode_content(doc_.substr(begin, end - begin));
            expect_key_ = false;
            return;
        }
        std::string path;
        for (const auto& f : stack_) {
            if (!path.empty()) path += '/';
            path += f.array ? fmt::format("{}", f.index) : f.key;
        }
        out_.push_back({std::move(path), begin, end});
    }

    std::string_view doc_;
    std::vector<Frame> stack_;
    bool expect_key_ = false;
    std::vector<StringValue> out_;
};

}  // namespace

std::vector<StringValue> string_values(std::string_view doc) {
    return Walker(doc).run();
}

}  // namespace talvorin::guard
