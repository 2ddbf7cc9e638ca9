// UTF-8 validation.
#include "utf8.hpp"

#include <cstdint>

namespace talvorin::utf8 {

// Validates, repairs and builds UTF-8, one code point at a time. `sequence` decodes the bytes
// first and judges the resulting value afterwards, `lossy` walks a whole text with it, and
// `append` goes the other way, from code point to bytes.
std::size_t sequence(const unsigned char* p, const unsigned char* end) {
    unsigned char c = p[0];
    std::size_t n;
    std::uint32_t cp;
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
        cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        cp = c & 0x07;
    } else {
        return 0;
    }
    // Must come before the continuation bytes are read: a sequence cut off by `end` counts as
    // invalid.
    if (static_cast<std::size_t>(end - p) < n) return 0;
    for (std::size_t i = 1; i < n; ++i) {
        if ((p[i] & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (p[i] & 0x3F);
    }
    // Two-byte forms need no check, as lead 0xC2 already gives at least 0x80. E0 80 80 decodes to
    // 0 and ED A0 80 to 0xD800, so both are refused here.
    if ((n == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
        (n == 4 && (cp < 0x10000 || cp > 0x10FFFF))) {
        return 0;
    }
    return n;
}

std::string lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const auto* end = p + bytes.size();
    while (p < end) {
        // ASCII is handled here because `sequence` returns 0 for bytes below 0x80.
        std::size_t n = *p < 0x80 ? 1 : sequence(p, end);
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            // Only one byte is dropped, so valid text right after a broken lead survives: E2 82 41
            // becomes two replacement characters and `A`.
            ++p;
            continue;
        }
        out.append(reinterpret_cast<const char*>(p), n);
        p += n;
    }
    return out;
}

// U+20AC takes the third branch: 0xE0|2, 0x80|2, 0x80|0x2C, giving E2 82 AC. Surrogates are not
// checked for.
void append(std::string& out, std::uint32_t cp) {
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

}  // namespace talvorin::utf8
