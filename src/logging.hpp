// The process-wide log: a directive filter, the line layout, standard output and an optional
// daily file written by one background thread.
#pragma once

#include <fmt/format.h>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace talvorin::logging {

enum class Level : std::uint8_t { Trace, Debug, Info, Warn, Error };

// Which records are kept: "info", "talvorin=debug", "talvorin::server=trace,warn", …
class Filter {
public:
    // Text that does not parse gives the single directive "info".
    static Filter parse(std::string_view text);
    bool enabled(Level level, std::string_view target) const;

private:
    struct Directive {
        std::string target;  // empty: every target
        int max = 0;         // records of this level and more severe pass; 5 means off
    };
    static std::optional<Filter> try_parse(std::string_view text);
    std::vector<Directive> directives_;
};

struct Options {
    std::string level;
    std::optional<std::string> file;
    bool colour = true;
};

// Whether directives would drop every record of the proxy's own targets, errors included (a
// bare word that is no level, such as "warning", names a target and leaves no default).
bool drops_own_lines(std::string_view directives);

// Colour unless NO_COLOR holds non-empty text.
bool colour_from_env();

// Installs the log; a later call replaces its filter and file (a file of the same name keeps
// its writer). Fails with "initializing rolling file appender failed: …" when the file cannot
// be created, and the log stays as it was.
std::expected<void, std::string> init(const Options& options);

// A log set-up whose file is open but not yet written: a reload opens the new file first and
// applies everything or nothing.
class Prepared {
public:
    Prepared();
    Prepared(Prepared&&) noexcept;
    Prepared& operator=(Prepared&&) noexcept;
    ~Prepared();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    friend std::expected<Prepared, std::string> prepare(const Options& options);
    friend void install(Prepared prepared);
};
// Fails as init() does, leaving the log as it was.
std::expected<Prepared, std::string> prepare(const Options& options);
void install(Prepared prepared);

bool enabled(Level level, std::string_view target);
// Writes one line. Control characters in `message` are written as \xNN escapes and a message
// past kMaxMessage bytes is cut, so that no text a client sent can forge or flood lines.
void write(Level level, std::string_view target, std::string_view message);
inline constexpr std::size_t kMaxMessage = 4096;
// `message` as write() shows it.
void append_safe(std::string& out, std::string_view message);
// Client text (a model name, a body) for a log line: cut after `max` bytes.
std::string clip(std::string_view text, std::size_t max = 256);
// Writes out and flushes what the file writer holds.
void flush();

// The layout of one line (without the line feed); `thread` 0 leaves the thread id out.
std::string format_line(std::int64_t unix_micros, Level level, unsigned thread,
                        std::string_view target, std::string_view message, bool colour);

// The id of the request a line belongs to, written at the line's end as " request_id=ID";
// nothing when the id is empty (logging.include_request_id off, or no request).
struct RequestId {
    std::string_view id;
};

template <class... Args>
void log(Level level, std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
    if (enabled(level, target)) write(level, target, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void info(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
    log(Level::Info, target, f, std::forward<Args>(args)...);
}
template <class... Args>
void warn(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
    log(Level::Warn, target, f, std::forward<Args>(args)...);
}
template <class... Args>
void error(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
    log(Level::Error, target, f, std::forward<Args>(args)...);
}
template <class... Args>
void debug(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
    log(Level::Debug, target, f, std::forward<Args>(args)...);
}

inline constexpr std::string_view kMain = "talvorin";
inline constexpr std::string_view kConfig = "talvorin::config";
inline constexpr std::string_view kServer = "talvorin::server";

}  // namespace talvorin::logging

template <>
struct fmt::formatter<talvorin::logging::RequestId> : fmt::formatter<std::string_view> {
    template <class Context>
    auto format(const talvorin::logging::RequestId& r, Context& ctx) const {
        if (r.id.empty()) return ctx.out();
        return fmt::format_to(ctx.out(), " request_id={}", r.id);
    }
};
