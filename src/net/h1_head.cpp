#include "net/h1_head.hpp"

#include <array>
#include <cstring>
#include <utility>

#include "ascii.hpp"

namespace talvorin::net {
namespace {

// The characters of a head by class, one lookup each: tchar (methods and field names),
// visible ASCII (targets), and what a plain value may hold besides (space and tab).
constexpr std::uint8_t kTokenChar = 1, kVisible = 2, kValueChar = 4;

constexpr std::array<std::uint8_t, 256> kClass = [] {
    std::array<std::uint8_t, 256> t{};
    for (int c = 0x21; c < 0x7f; ++c) t[c] = kVisible | kValueChar;
    t[' '] = t['\t'] = kValueChar;
    for (int c = '0'; c <= '9'; ++c) t[c] |= kTokenChar;
    for (int c = 'a'; c <= 'z'; ++c) {
        t[c] |= kTokenChar;
        t[c - 32] |= kTokenChar;
    }
    for (char c : std::string_view("!#$%&'*+-.^_`|~"))
        t[static_cast<unsigned char>(c)] |= kTokenChar;
    return t;
}();

bool is(char c, std::uint8_t cls) {
    return (kClass[static_cast<unsigned char>(c)] & cls) != 0;
}

// Whether every byte is a plain value's: eight at a time while none is a control or past
// 0x7e (a tab among them is looked at byte by byte).
bool plain_value(std::string_view v) {
    constexpr std::uint64_t kOnes = 0x0101010101010101, kHigh = 0x8080808080808080;
    std::size_t i = 0;
    for (; i + 8 <= v.size(); i += 8) {
        std::uint64_t w;
        std::memcpy(&w, v.data() + i, 8);
        const std::uint64_t control = (w - kOnes * 0x20) & ~w & kHigh;
        const std::uint64_t past = (w + kOnes) | w;
        if (((control | past) & kHigh) == 0) continue;
        for (std::size_t j = i; j < i + 8; ++j) {
            if (!is(v[j], kValueChar)) return false;
        }
    }
    for (; i < v.size(); ++i) {
        if (!is(v[i], kValueChar)) return false;
    }
    return true;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

std::size_t token_length(std::string_view s) {
    std::size_t n = 0;
    while (n < s.size() && is(s[n], kTokenChar)) ++n;
    return n;
}

// Connection (and Proxy-Connection) naming only "close" and "keep-alive"; any other token
// (upgrade, a hop-by-hop name, an empty element) is the general parser's to read.
bool read_connection(std::string_view v, bool& close, bool& keep) {
    for (;;) {
        auto comma = v.find(',');
        auto token = trim(v.substr(0, comma));
        if (ascii::iequals(token, "close")) {
            close = true;
        } else if (ascii::iequals(token, "keep-alive")) {
            keep = true;
        } else {
            return false;
        }
        if (comma == std::string_view::npos) return true;
        v.remove_prefix(comma + 1);
    }
}

// Up to 19 digits: no value of that many overflows.
std::optional<std::uint64_t> read_length(std::string_view v) {
    if (v.empty() || v.size() > 19) return std::nullopt;
    std::uint64_t n = 0;
    for (char c : v) {
        if (!ascii::is_digit(c)) return std::nullopt;
        n = n * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return n;
}

// The request line up to its CRLF; the rest of `text` after it.
bool read_request_line(std::string_view& text, Request& req, unsigned& version) {
    std::size_t method = token_length(text);
    if (method == 0 || method >= text.size() || text[method] != ' ') return false;
    std::size_t i = method + 1;
    const std::size_t target = i;
    while (i < text.size() && is(text[i], kVisible)) ++i;
    if (i == target || i >= text.size() || text[i] != ' ') return false;
    std::string_view rest = text.substr(i + 1);
    if (rest.starts_with("HTTP/1.1\r\n")) {
        version = 11;
    } else if (rest.starts_with("HTTP/1.0\r\n")) {
        version = 10;
    } else {
        return false;
    }
    req.method.assign(text.substr(0, method));
    req.target.assign(text.substr(target, i - target));
    text = rest.substr(10);
    return true;
}

// The fields of a head, line by line, and what they say of its framing.
struct Fields {
    std::optional<std::uint64_t> content_length;
    bool close = false;  // Connection: close
    bool keep = false;   // Connection: keep-alive
    bool saw_expect = false;
    bool expects_continue = false;

    bool keep_alive(unsigned version) const { return version >= 11 ? !close : keep; }

    // One field line (without its CRLF) into `headers`, its name in lower case when `lower`.
    // False when the line is not plain.
    bool read(std::string_view line, Headers& headers, bool lower) {
        // A line that starts with a space continues the last one (obs-fold): not plain.
        const std::size_t colon = token_length(line);
        if (colon == 0 || colon == line.size() || line[colon] != ':') return false;
        std::string_view value = line.substr(colon + 1);
        if (!plain_value(value)) return false;  // obs-text, a control, a bare CR
        value = trim(value);
        Header& h =
            headers.emplace_back(Header{std::string(line.substr(0, colon)), std::string(value)});
        if (lower) {
            for (char& c : h.name) c = ascii::lower(c);
        }
        return framing(h.name, value);
    }

    bool framing(std::string_view name, std::string_view value) {
        switch (name.size()) {
            case 6:
                if (ascii::equals_lower(name, "expect") && !std::exchange(saw_expect, true))
                    expects_continue = ascii::iequals(value, "100-continue");
                return true;
            case 7: return !ascii::equals_lower(name, "upgrade");
            case 10:
                return !ascii::equals_lower(name, "connection") ||
                       read_connection(value, close, keep);
            case 16:
                return !ascii::equals_lower(name, "proxy-connection") ||
                       read_connection(value, close, keep);
            case 14:
                if (!ascii::equals_lower(name, "content-length")) return true;
                if (content_length) return false;
                content_length = read_length(value);
                return content_length.has_value();
            case 17: return !ascii::equals_lower(name, "transfer-encoding");
            default: return true;
        }
    }
};

// Where the line at the start of `text` ends (its CR), or npos when no CRLF ends it.
std::size_t line_end(std::string_view text) {
    const void* lf = std::memchr(text.data(), '\n', text.size());
    if (!lf) return std::string_view::npos;
    auto at = static_cast<std::size_t>(static_cast<const char*>(lf) - text.data());
    return at > 0 && text[at - 1] == '\r' ? at - 1 : std::string_view::npos;
}

// The fields after the start line (`text` starts at the first field), through the blank line
// that ends the head. Returns the bytes read, or nothing when a line is not plain or the head
// is not whole within `text`.
std::optional<std::size_t> read_fields(std::string_view text, Headers& headers, bool lower,
                                       Fields& fields) {
    const char* begin = text.data();
    headers.reserve(8);
    for (;;) {
        std::size_t eol = line_end(text);  // a bare LF ends no line: not plain
        if (eol == std::string_view::npos) return std::nullopt;
        if (eol == 0) break;
        if (!fields.read(text.substr(0, eol), headers, lower)) return std::nullopt;
        text.remove_prefix(eol + 2);
    }
    return static_cast<std::size_t>(text.data() - begin) + 2;
}

// "HTTP/1.1 200 OK": the version, a status with a body of its own length (no 1xx, 204, 304,
// which the general parser frames by their own rules), and a reason of plain characters.
bool read_status_line(std::string_view line, PlainReply& head) {
    if (line.starts_with("HTTP/1.1 ")) {
        head.version = 11;
    } else if (line.starts_with("HTTP/1.0 ")) {
        head.version = 10;
    } else {
        return false;
    }
    line.remove_prefix(9);
    if (line.size() < 4 || line[0] < '2' || line[0] > '5' || !ascii::is_digit(line[1]) ||
        !ascii::is_digit(line[2]) || line[3] != ' ') {
        return false;
    }
    head.status = (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
    if (head.status == 204 || head.status == 304) return false;
    return plain_value(line.substr(4));
}

}  // namespace

std::optional<PlainHead> read_plain_head(std::string_view data, std::size_t limit, Request& req) {
    std::string_view text = data.substr(0, limit);
    PlainHead head;
    const std::size_t eol = line_end(text);
    if (eol == std::string_view::npos) return std::nullopt;
    std::string_view start_line = text.substr(0, eol + 2);
    if (!read_request_line(start_line, req, head.version)) return std::nullopt;
    Fields fields;
    auto size = read_fields(text.substr(eol + 2), req.headers, true, fields);
    if (!size) return std::nullopt;
    head.size = eol + 2 + *size;
    head.content_length = fields.content_length;
    head.keep_alive = fields.keep_alive(head.version);
    head.expects_continue = fields.expects_continue;
    return head;
}

std::optional<PlainReply> read_plain_reply(std::string_view data, std::size_t limit,
                                           Headers& headers) {
    std::string_view text = data.substr(0, limit);
    PlainReply head;
    const std::size_t eol = line_end(text);
    if (eol == std::string_view::npos || !read_status_line(text.substr(0, eol), head)) {
        return std::nullopt;
    }
    Fields fields;
    auto size = read_fields(text.substr(eol + 2), headers, false, fields);
    if (!size || !fields.content_length) return std::nullopt;
    head.size = eol + 2 + *size;
    head.content_length = *fields.content_length;
    head.keep_alive = fields.keep_alive(head.version);
    return head;
}

}  // namespace talvorin::net
