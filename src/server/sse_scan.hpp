// Reading token usage out of a server-sent-event stream as it passes: lines split across
// chunks (LF or CRLF), "data:" payloads, and the usage figures of a chunk.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/json/object.hpp>

#include "protocols/protocol.hpp"
#include "usage.hpp"

namespace talvorin {

// What a data line carries for the proxy.
struct SseLineInfo {
    // The usage it reports, when counted: both figures present as non-negative integers and
    // at least one of them not 0.
    std::optional<TokenCounts> usage;
    // A chunk with a `usage` object and an empty `choices` list: the final report a stream
    // sends when asked for usage.
    bool usage_chunk = false;
};
SseLineInfo read_sse_line(std::string_view line);
// The same for a data line's payload (what follows "data:" and its optional space).
SseLineInfo read_sse_data(std::string_view payload);
// The event object of a payload that may report usage; none for most content events, which
// are not parsed.
std::optional<boost::json::object> usage_event(std::string_view payload);
const boost::json::object* object_at(const boost::json::object& o, std::string_view key);

// The end of the line that starts at `from` in `s`: where its '\n' is (npos when the line is
// unterminated), and whether it may report usage, which takes the word "usage" or an escape
// (that could spell it). One pass finds both.
struct LineEnd {
    std::size_t at;
    bool may_report;
};
LineEnd find_line_end(std::string_view s, std::size_t from);

// Finds a stream's final event as its lines go past: chat's `data: [DONE]`, Responses'
// `response.completed` and Messages' `message_stop`, named by their `event:` line or by the
// `type` their data opens with. The event counts once its data line has been seen.
class SseEndWatch {
public:
    void line(std::string_view line);
    bool ended() const { return ended_; }

private:
    bool named_ = false;  // an `event:` line named a final event; its data line ends it
    bool ended_ = false;
};

// Usage as a protocol's stream reports it, by the protocol's own reading of its events; each
// report is the stream's total so far.
class SseUsageReader {
public:
    explicit SseUsageReader(const ProtocolSpec& protocol = protocol_info(Protocol::Chat))
        : read_(protocol.stream_usage) {}
    std::optional<TokenCounts> read(std::string_view line);

private:
    std::optional<TokenCounts> (*read_)(std::string_view, TokenCounts&);
    TokenCounts seen_{0, 0};
};

class SseLineScanner {
public:
    explicit SseLineScanner(const ProtocolSpec& protocol = protocol_info(Protocol::Chat))
        : reader_(protocol) {}

    static constexpr std::size_t kMaxTail = 65536;

    // Consumes the complete lines that `chunk` finishes; calls on_usage for each counted
    // usage report. Each byte is scanned once, a retained unterminated tail excepted.
    template <class F>
    void feed(std::string_view chunk, F&& on_usage) {
        std::size_t pos = 0;
        while (pos < chunk.size()) {
            auto end = find_line_end(chunk, pos);
            if (end.at == std::string_view::npos) {
                std::size_t rest = chunk.size() - pos;
                if (skipping_ || tail_.size() + rest > kMaxTail) {
                    // An overlong line is skipped whole: its end is no line of its own.
                    tail_.clear();
                    skipping_ = true;
                } else {
                    tail_.append(chunk.substr(pos));
                }
                return;
            }
            std::string_view line = chunk.substr(pos, end.at - pos);
            pos = end.at + 1;
            if (std::exchange(skipping_, false)) continue;
            bool may_report = end.may_report;
            if (!tail_.empty()) {
                tail_.append(line);
                line = tail_;
                may_report = find_line_end(line, 0).may_report;
            }
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            if (may_report) {
                if (auto usage = reader_.read(line)) on_usage(*usage);
            }
            end_.line(line);
            tail_.clear();
        }
    }

    // Whether the stream's final event has been scanned.
    bool ended() const { return end_.ended(); }

private:
    SseUsageReader reader_;
    SseEndWatch end_;
    std::string tail_;
    bool skipping_ = false;
};

// Relays a stream's complete lines and holds back its usage chunk (the one the proxy asked
// for on the client's behalf), with the blank line that ends that event. Every other byte
// goes out as it came; a partial line waits for its end.
class SseUsageFilter {
public:
    static constexpr std::size_t kMaxLine = 65536;

    // Leaves in `chunk` what may be relayed of it, in place: only a line begun in an earlier
    // chunk or the usage chunk moves bytes. Calls on_usage for each usage report.
    template <class F>
    void feed(std::string& chunk, F&& on_usage) {
        std::size_t pos = 0;
        if (!partial_.empty() || passing_) {
            auto end = find_line_end(chunk, 0);
            if (end.at == std::string::npos) {
                if (passing_ || partial_.size() + chunk.size() > kMaxLine) {
                    // An overlong line cannot be the small usage chunk: relay it as it comes.
                    chunk.insert(0, partial_);
                    partial_.clear();
                    passing_ = true;
                } else {
                    partial_.append(chunk);
                    chunk.clear();
                }
                return;
            }
            pos = end.at + 1;
            if (!std::exchange(passing_, false)) {
                partial_.append(chunk, 0, pos);
                if (keep(partial_, find_line_end(partial_, 0).may_report, on_usage)) {
                    pos = partial_.size();
                    partial_.append(chunk, end.at + 1);
                    chunk.swap(partial_);
                } else {
                    chunk.erase(0, pos);
                    pos = 0;
                }
                std::string().swap(partial_);  // a long stream does not keep its memory
            }
        }
        relay_lines(chunk, pos, on_usage);
    }

    // What is left of an unterminated last line.
    std::string take_rest() { return std::exchange(partial_, {}); }
    // Whether the stream's final event has been relayed.
    bool ended() const { return end_.ended(); }

private:
    // Whether the complete line `line` (its line end included) goes out.
    template <class F>
    bool keep(std::string_view line, bool may_report, F&& on_usage) {
        std::string_view content = line.substr(0, line.size() - 1);
        if (!content.empty() && content.back() == '\r') content.remove_suffix(1);
        bool drop = false;
        if (content.empty()) {
            drop = dropping_event_;
            dropping_event_ = false;
        } else if (may_report) {
            auto info = read_sse_line(content);
            if (info.usage) on_usage(*info.usage);
            drop = dropping_event_ = info.usage_chunk;
        } else {
            dropping_event_ = false;
        }
        if (!drop) end_.line(content);
        return !drop;
    }

    // The lines of `chunk` from `pos`: kept in place, a dropped one cut out, an unterminated
    // last one held back (or relayed when overlong).
    template <class F>
    void relay_lines(std::string& chunk, std::size_t pos, F&& on_usage) {
        std::size_t out = pos;  // the relayed bytes end here
        while (pos < chunk.size()) {
            auto end = find_line_end(chunk, pos);
            if (end.at == std::string::npos) {
                std::size_t rest = chunk.size() - pos;
                if (rest > kMaxLine) {
                    passing_ = true;
                    std::memmove(chunk.data() + out, chunk.data() + pos, rest);
                    out += rest;
                } else {
                    partial_.assign(chunk, pos, rest);
                }
                break;
            }
            std::size_t size = end.at + 1 - pos;
            if (keep(std::string_view(chunk).substr(pos, size), end.may_report, on_usage)) {
                if (out != pos) std::memmove(chunk.data() + out, chunk.data() + pos, size);
                out += size;
            }
            pos += size;
        }
        chunk.resize(out);
    }

    SseEndWatch end_;
    std::string partial_;
    bool passing_ = false;
    bool dropping_event_ = false;
};

}  // namespace talvorin
