// The quote check follows only as much of YAML's lexical structure as decides where a quoted
// scalar may start: after indentation, a sequence dash, a mapping colon, a flow bracket or a
// comma. A quote inside a plain scalar (`url: http://a"b`) or a comment starts nothing, and
// block scalars (`|`, `>`) are skipped by their indentation.
#include "yaml_scan.hpp"

#include <fmt/format.h>

namespace talvorin::yaml {

namespace {

bool blank(char c) {
    return c == ' ' || c == '\t';
}

std::size_t indent_of(std::string_view line) {
    std::size_t n = 0;
    while (n < line.size() && line[n] == ' ') ++n;
    return n;
}

}  // namespace

std::optional<std::string> unterminated_quote(std::string_view text) {
    std::size_t line_no = 1;
    std::size_t line_start = 0;
    std::size_t i = 0;
    bool scalar_may_start = true;             // at the start of a line, after indentation
    std::optional<std::size_t> block_indent;  // inside a block scalar deeper than this
    while (i < text.size()) {
        char c = text[i];
        if (i == line_start && block_indent) {
            std::string_view rest = text.substr(i, text.find('\n', i) - i);
            bool empty = rest.find_first_not_of(" \t\r") == std::string_view::npos;
            if (empty || indent_of(rest) > *block_indent) {
                // The whole line belongs to the block scalar, its line break too.
                i += rest.size();
                if (i < text.size()) {
                    ++line_no;
                    line_start = ++i;
                }
                continue;
            }
            block_indent.reset();
        }
        if (c == '\n') {
            ++line_no;
            line_start = ++i;
            scalar_may_start = true;
            continue;
        }
        if (blank(c) || c == '\r') {
            ++i;
            continue;
        }
        if (c == '#' && (i == line_start || blank(text[i - 1]))) {
            while (i < text.size() && text[i] != '\n') ++i;
            continue;
        }
        if ((c == '"' || c == '\'') && scalar_may_start) {
            std::size_t open_line = line_no;
            std::size_t open_column = i - line_start + 1;
            ++i;
            bool closed = false;
            while (i < text.size()) {
                char q = text[i];
                if (q == '\n') {
                    ++line_no;
                    line_start = i + 1;
                } else if (c == '"' && q == '\\') {
                    ++i;  // the escaped character, whatever it is
                } else if (q == c) {
                    if (c == '\'' && i + 1 < text.size() && text[i + 1] == '\'') {
                        ++i;  // '' is a quote inside a single-quoted scalar
                    } else {
                        closed = true;
                        ++i;
                        break;
                    }
                }
                ++i;
            }
            if (!closed) {
                return fmt::format("end of stream inside a quoted scalar at line {} column {}",
                                   open_line, open_column);
            }
            scalar_may_start = false;
            continue;
        }
        if ((c == '|' || c == '>') && scalar_may_start) {
            block_indent = indent_of(text.substr(line_start));
            while (i < text.size() && text[i] != '\n') ++i;
            continue;
        }
        // Indicators after which a new scalar may begin.
        bool indicator =
            c == '[' || c == '{' || c == ',' ||
            ((c == '-' || c == ':' || c == '?') && (i + 1 == text.size() || blank(text[i + 1]) ||
                                                    text[i + 1] == '\n' || text[i + 1] == '\r'));
        scalar_may_start = indicator;
        ++i;
    }
    return std::nullopt;
}

}  // namespace talvorin::yaml
