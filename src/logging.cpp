// The logger: a filter decided once, whole-line writes to standard output under one mutex,
// and a bounded queue drained by one thread into the daily file.
#include "logging.hpp"

#include "ascii.hpp"

#include <pthread.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <filesystem>
#include <mutex>
#include <thread>
#include <utility>

namespace talvorin::logging {
namespace {

// Turns each record into one escaped line, written straight to standard output and, when a file is
// configured, queued for a background thread. The settings live in a State behind one atomic
// pointer: prepare builds a new State and opens its file, install starts the writer and publishes
// it, and logging threads load the pointer without a lock. The filter is consulted by enabled and
// not by write, so callers check the level first. kOff lies one above error, the highest level at
// 4, so no level reaches it.
constexpr int kOff = 5;
// Counted in lines, not bytes. A batch the writer thread has already taken no longer counts, so
// nearly as many lines again can be in memory while it is being written.
constexpr std::size_t kQueueCapacity = 128000;

std::optional<int> level_from(std::string_view word) {
    std::string w = ascii::lower(word);
    if (w == "trace") return 0;
    if (w == "debug") return 1;
    if (w == "info") return 2;
    if (w == "warn") return 3;
    if (w == "error") return 4;
    if (w == "off") return kOff;
    return std::nullopt;
}

// The cast to unsigned char matters: isalnum is undefined for negative values, which bytes above
// 0x7F become where char is signed.
bool valid_target(std::string_view t) {
    if (t.empty()) return false;
    for (char c : t) {
        bool ok = std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':' || c == '-' ||
                  c == '.';
        if (!ok) return false;
    }
    return true;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

// A directive covers its own target and whatever lies below it, but only at a "::" boundary: "net"
// matches "net" and "net::http", not "network".
bool target_matches(std::string_view directive, std::string_view target) {
    if (!target.starts_with(directive)) return false;
    return target.size() == directive.size() || target.substr(directive.size()).starts_with("::");
}

// Indexed by the numeric level, as kColours is, so both must keep the order of level_from. Names
// are padded to five characters to keep the columns aligned.
constexpr std::string_view kNames[] = {"TRACE", "DEBUG", " INFO", " WARN", "ERROR"};
constexpr std::string_view kColours[] = {"\x1b[35m", "\x1b[34m", "\x1b[32m", "\x1b[33m",
                                         "\x1b[31m"};

std::atomic<unsigned> next_thread_number{1};

// A thread takes its number the first time it gets here and keeps it for life, so numbers follow
// the order of first use, not of thread creation.
unsigned thread_number() {
    thread_local unsigned number = next_thread_number.fetch_add(1);
    return number;
}

// UTC date of a timestamp as YYYY-MM-DD.
std::string utc_date(std::int64_t unix_micros) {
    std::time_t secs = static_cast<std::time_t>(unix_micros / 1000000);
    std::tm tm{};
    gmtime_r(&secs, &tm);
    return fmt::format("{:04}-{:02}-{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

std::int64_t now_micros() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// One call may accept only part of the data, so the loop goes on from the first unwritten byte. A
// line can therefore take several calls, and write holds stdout_mutex around them to keep lines
// from mixing.
void write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return;  // a closed or full output loses the line
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
}

// Appends lines to NAME.YYYY-MM-DD, switching files when the record's date changes.
class FileWriter {
public:
    explicit FileWriter(std::string base) : base_(std::move(base)) {}
    const std::string& base() const { return base_; }

    // Takes no lock: prepare calls it before the writer thread exists, and afterwards only that
    // thread does. After a failure file_ is null and date_ is unchanged, so the next record tries
    // to open the file again.
    std::expected<void, std::string> open_for(const std::string& date) {
        if (file_ && date == date_) return {};
        if (file_) std::fclose(file_);
        file_ = nullptr;
        std::filesystem::path p = base_ + "." + date;
        std::error_code ec;
        if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path(), ec);
        if (ec) return std::unexpected(ec.message());
        // Append mode keeps what an earlier run wrote on the same day.
        file_ = std::fopen(p.c_str(), "ab");
        if (!file_) return std::unexpected(std::string(std::strerror(errno)));
        date_ = date;
        return {};
    }

    // The detached thread uses this object until the process ends, so a writer must not be deleted
    // once started.
    void start() {
        std::thread([this] { run(); }).detach();
    }

    void push(std::string date, std::string line) {
        std::lock_guard lock(mutex_);
        if (queue_.size() >= kQueueCapacity) return;  // dropped rather than waited for
        queue_.push_back({std::move(date), std::move(line)});
        // Counts accepted lines only. Counting a dropped line would make flush wait for something
        // that is never written.
        ++pushed_;
        cv_.notify_one();
    }

    // Waits for the lines accepted before the call, not for later ones: with 10 pushed and 7
    // written, it returns once written_ reaches 10, even if more have arrived. The five-second
    // limit keeps a stuck disk from blocking the caller for good.
    void flush() {
        std::unique_lock lock(mutex_);
        std::uint64_t target = pushed_;
        done_cv_.wait_for(lock, std::chrono::seconds(5), [&] { return written_ >= target; });
    }

private:
    struct Item {
        std::string date;
        std::string line;
    };

    void run() {
        std::unique_lock lock(mutex_);
        for (;;) {
            cv_.wait(lock, [&] { return !queue_.empty(); });
            std::deque<Item> batch;
            // Taking the whole queue at once lets the disk work run unlocked, so push never waits
            // for the file.
            batch.swap(queue_);
            lock.unlock();
            for (auto& item : batch) {
                if (open_for(item.date) && file_) {
                    std::fwrite(item.line.data(), 1, item.line.size(), file_);
                }
            }
            if (file_) std::fflush(file_);
            lock.lock();
            // Advanced after fflush, so a flush that sees its target reached knows the lines have
            // left the stdio buffer. Lines whose file could not be opened count too, or flush
            // would run into its time limit.
            written_ += batch.size();
            done_cv_.notify_all();
        }
    }

    std::string base_;
    std::string date_;
    std::FILE* file_ = nullptr;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::condition_variable done_cv_;
    std::deque<Item> queue_;
    std::uint64_t pushed_ = 0;
    std::uint64_t written_ = 0;
};

struct State {
    Filter filter;
    bool colour = true;
    FileWriter* file = nullptr;  // lives until the process ends
};

// Null until init: records are discarded. A reconfiguration installs a new state; the old one
// is left in place for the threads that may still be reading it (one small record per reload).
std::atomic<State*> state{nullptr};
std::mutex stdout_mutex;

}  // namespace

// Reads a comma-separated list such as "info,net::http=debug": a bare level applies to all
// targets, TARGET=LEVEL to one subtree, and a bare target lets everything through for it. Empty
// parts are skipped, but one malformed part rejects the whole text, as does a text with no
// directive at all.
std::optional<Filter> Filter::try_parse(std::string_view text) {
    Filter f;
    std::string_view rest = text;
    bool any = false;
    while (true) {
        auto comma = rest.find(',');
        std::string_view part = trim(rest.substr(0, comma));
        if (!part.empty()) {
            any = true;
            auto eq = part.find('=');
            if (eq == std::string_view::npos) {
                if (auto lvl = level_from(part)) {
                    f.directives_.push_back({"", *lvl});
                } else if (valid_target(part)) {
                    f.directives_.push_back({std::string(part), 0});
                } else {
                    return std::nullopt;
                }
            } else {
                auto target = trim(part.substr(0, eq));
                auto lvl = level_from(trim(part.substr(eq + 1)));
                if (!lvl || !valid_target(target)) return std::nullopt;
                f.directives_.push_back({std::string(target), *lvl});
            }
        }
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    if (!any) return std::nullopt;
    return f;
}

// Falls back to info for every target when the text is empty or malformed, so a bad setting never
// silences the log.
Filter Filter::parse(std::string_view text) {
    if (auto f = try_parse(text)) return *f;
    Filter f;
    f.directives_.push_back({"", 2});
    return f;
}

// The longest matching target wins, and the later of two equally long ones. A bare level serves
// only where no target matches. With "info,net=error,net::http=debug", a debug record of
// "net::http" passes, a warning of "net::dns" does not, and a debug record of "main" does not.
// Without any match the record is disabled.
bool Filter::enabled(Level level, std::string_view target) const {
    const Directive* best = nullptr;
    for (const auto& d : directives_) {
        if (d.target.empty()) {
            if (!best) best = &d;
        } else if (target_matches(d.target, target) &&
                   (!best || best->target.size() <= d.target.size())) {
            best = &d;
        }
    }
    if (!best) return false;
    return best->max != kOff && static_cast<int>(level) >= best->max;
}

// Error is the highest level, so a target that refuses it refuses everything. One target that
// still logs is enough for false.
bool drops_own_lines(std::string_view directives) {
    Filter f = Filter::parse(directives);
    for (auto target : {kMain, kConfig, kServer}) {
        if (f.enabled(Level::Error, target)) return false;
    }
    return true;
}

// A NO_COLOR that is set but empty counts as unset.
bool colour_from_env() {
    const char* v = std::getenv("NO_COLOR");
    return v == nullptr || *v == '\0';
}

namespace {

// The length of a UTF-8 sequence at `at` that ends or breaks a line for some reader: a C1
// control (U+0080 to U+009F, NEL among them) or the line and paragraph separators U+2028 and
// U+2029; 0 for anything else.
std::size_t line_breaking(std::string_view text, std::size_t at) {
    // Reading past the end gives 0, which matches none of the ranges below, so a sequence cut off
    // by the end of the text is not recognised.
    auto byte = [&](std::size_t i) {
        return i < text.size() ? static_cast<unsigned char>(text[i]) : 0u;
    };
    if (byte(at) == 0xC2 && byte(at + 1) >= 0x80 && byte(at + 1) <= 0x9F) return 2;
    if (byte(at) == 0xE2 && byte(at + 1) == 0x80 && (byte(at + 2) == 0xA8 || byte(at + 2) == 0xA9))
        return 3;
    return 0;
}

}  // namespace

// Keeps a message on one line and free of terminal control: a newline becomes \x0a and an escape
// character \x1b. Only the first kMaxMessage bytes are read, so the output can be longer than that
// once escapes expand.
void append_safe(std::string& out, std::string_view message) {
    std::size_t shown = std::min(message.size(), kMaxMessage);
    for (std::size_t i = 0; i < shown; ++i) {
        auto c = static_cast<unsigned char>(message[i]);
        if (c < 0x20 || c == 0x7F) {
            fmt::format_to(std::back_inserter(out), "\\x{:02x}", c);
        } else if (std::size_t n = c >= 0xC2 ? line_breaking(message, i) : 0) {
            // For the two-byte form the second byte equals the code point: C2 85 gives 0x85. For
            // the three-byte form its low six bits are added to 0x2000: E2 80 A8 gives 0x2000 |
            // 0x28, which is 0x2028.
            unsigned point = n == 2
                                 ? static_cast<unsigned char>(message[i + 1])
                                 : 0x2000u | (static_cast<unsigned char>(message[i + 2]) - 0x80u);
            fmt::format_to(std::back_inserter(out), "\\u{:04x}", point);
            i += n - 1;
        } else {
            out += static_cast<char>(c);
        }
    }
    if (shown < message.size()) {
        fmt::format_to(std::back_inserter(out), "… ({} more bytes)", message.size() - shown);
    }
}

// With max 4, "abc€" (six bytes) would be cut inside the euro sign, so the end moves back to 3 and
// the result is "abc… (3 more bytes)". The note comes on top of max.
std::string clip(std::string_view text, std::size_t max) {
    if (text.size() <= max) return std::string(text);
    // Cut at a character boundary.
    std::size_t end = max;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return fmt::format("{}… ({} more bytes)", text.substr(0, end), text.size() - end);
}

// Gives the line without its newline, which write adds. Thread 0 means no thread field; real
// numbers start at 1. A time of 1500000 microseconds shows second 01 and fraction .500000.
std::string format_line(std::int64_t unix_micros, Level level, unsigned thread,
                        std::string_view target, std::string_view message, bool colour) {
    std::time_t secs = static_cast<std::time_t>(unix_micros / 1000000);
    std::tm tm{};
    gmtime_r(&secs, &tm);
    auto lvl = static_cast<std::size_t>(level);
    std::string out =
        fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z ", tm.tm_year + 1900, tm.tm_mon + 1,
                    tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, unix_micros % 1000000);
    if (colour) {
        out += kColours[lvl];
        out += kNames[lvl];
        out += "\x1b[0m";
    } else {
        out += kNames[lvl];
    }
    if (thread != 0) fmt::format_to(std::back_inserter(out), " ThreadId({:02})", thread);
    out += ' ';
    if (colour) {
        fmt::format_to(std::back_inserter(out), "\x1b[2m{}:\x1b[0m", target);
    } else {
        out += target;
        out += ':';
    }
    out += ' ';
    append_safe(out, message);
    return out;
}

// Owns a configuration that is not yet installed and frees it if it is abandoned. A writer shared
// with the running state is left alone, as owns_file is false for it.
struct Prepared::Impl {
    State* state = nullptr;
    bool owns_file = false;  // a new writer, not yet started
    ~Impl() {
        if (!state) return;
        if (owns_file) delete state->file;
        delete state;
    }
};

// Defined here, where Impl is complete: the unique_ptr holding it needs the full type to destroy
// it.
Prepared::Prepared() = default;
Prepared::Prepared(Prepared&&) noexcept = default;
Prepared& Prepared::operator=(Prepared&&) noexcept = default;
Prepared::~Prepared() = default;

// Does all that can fail while the running logger stays untouched. Opening the file now reports a
// bad path to the caller instead of losing lines later on the writer thread.
std::expected<Prepared, std::string> prepare(const Options& options) {
    Prepared prepared;
    prepared.impl_ = std::make_unique<Prepared::Impl>();
    auto* s = prepared.impl_->state = new State();
    s->filter = Filter::parse(options.level);
    s->colour = options.colour;
    State* current = state.load(std::memory_order_acquire);
    if (options.file && current && current->file && current->file->base() == *options.file) {
        s->file = current->file;  // the same file: its writer goes on
    } else if (options.file) {
        auto* writer = new FileWriter(*options.file);
        s->file = writer;
        prepared.impl_->owns_file = true;
        if (auto r = writer->open_for(utc_date(now_micros())); !r) {
            return std::unexpected("initializing rolling file appender failed: " + r.error());
        }
    }
    return prepared;
}

void install(Prepared prepared) {
    auto& impl = *prepared.impl_;
    // Emptying impl.state hands ownership over: the destructor of Impl then returns at once and
    // deletes neither the state nor its writer.
    State* s = std::exchange(impl.state, nullptr);
    thread_number();  // the thread that starts logging is number 01
    if (impl.owns_file) s->file->start();
    State* current = state.load(std::memory_order_acquire);
    // Lines queued so far reach the old file before the switch. Its thread keeps running, so a
    // thread still holding the old state can push to it afterwards.
    if (current && current->file && current->file != s->file) current->file->flush();
    // The release store pairs with the acquire loads, so a thread that sees the new pointer also
    // sees the finished filter and file behind it.
    state.store(s, std::memory_order_release);
}

std::expected<void, std::string> init(const Options& options) {
    auto prepared = prepare(options);
    if (!prepared) return std::unexpected(std::move(prepared.error()));
    install(std::move(*prepared));
    return {};
}

bool enabled(Level level, std::string_view target) {
    State* s = state.load(std::memory_order_acquire);
    return s != nullptr && s->filter.enabled(level, target);
}

void write(Level level, std::string_view target, std::string_view message) {
    State* s = state.load(std::memory_order_acquire);
    if (s == nullptr) return;
    // Read once, so both copies carry the same time and the file's date agrees with its line even
    // at midnight.
    auto now = now_micros();
    // The file's copy is queued first: whoever reads a line on standard output and then
    // stops the process (the termination handler flushes the queue) finds it in the file too.
    if (s->file) {
        std::string file_line = format_line(now, level, 0, target, message, s->colour);
        file_line += '\n';
        s->file->push(utc_date(now), std::move(file_line));
    }
    std::string line = format_line(now, level, thread_number(), target, message, s->colour);
    line += '\n';
    std::lock_guard lock(stdout_mutex);
    write_all(STDOUT_FILENO, line);
}

// Concerns the file only: standard output is written directly and has nothing pending. Without a
// state or a file it does nothing.
void flush() {
    State* s = state.load(std::memory_order_acquire);
    if (s != nullptr && s->file) s->file->flush();
}

}  // namespace talvorin::logging
