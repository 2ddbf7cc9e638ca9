// Reading token usage out of a server-sent-event stream as it passes: lines split across
// chunks (LF or CRLF), "data:" payloads, and the usage figures of a chunk.
#pragma once

#include <cstdint>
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
        while (!chunk.empty()) {
            auto nl = chunk.find('\n');
            if (nl == std::string_view::npos) {
                if (skipping_ || tail_.size() + chunk.size() > kMaxTail) {
                    // An overlong line is skipped whole: its end is no line of its own.
                    tail_.clear();
                    skipping_ = true;
                } else {
                    tail_.append(chunk);
                }
                return;
            }
            if (std::exchange(skipping_, false)) {
                chunk.remove_prefix(nl + 1);
                continue;
            }
            std::string_view line = chunk.substr(0, nl);
            if (!tail_.empty()) {
                tail_.append(line);
                line = tail_;
            }
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            if (auto usage = reader_.read(line)) on_usage(*usage);
            end_.line(line);
            tail_.clear();
            chunk.remove_prefix(nl + 1);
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

    // Appends to `out` what may be relayed of `chunk`; calls on_usage for each usage report.
    template <class F>
    void feed(std::string_view chunk, std::string& out, F&& on_usage) {
        while (!chunk.empty()) {
            auto nl = chunk.find('\n');
            if (nl == std::string_view::npos) {
                if (passing_ || partial_.size() + chunk.size() > kMaxLine) {
                    // An overlong line cannot be the small usage chunk: relay it as it comes.
                    out += partial_;
                    out += chunk;
                    partial_.clear();
                    passing_ = true;
                } else {
                    partial_.append(chunk);
                }
                return;
            }
            std::string_view piece = chunk.substr(0, nl + 1);
            chunk.remove_prefix(nl + 1);
            if (passing_) {
                out += piece;
                passing_ = false;
                continue;
            }
            std::string_view line = piece;
            if (!partial_.empty()) {
                partial_.append(piece);
                line = partial_;
            }
            std::string_view content = line.substr(0, line.size() - 1);
            if (!content.empty() && content.back() == '\r') content.remove_suffix(1);
            bool drop = false;
            if (content.empty()) {
                drop = dropping_event_;
                dropping_event_ = false;
            } else {
                auto info = read_sse_line(content);
                if (info.usage) on_usage(*info.usage);
                drop = dropping_event_ = info.usage_chunk;
            }
            if (!drop) {
                out += line;
                end_.line(content);
            }
            partial_.clear();
        }
    }

    // What is left of an unterminated last line.
    std::string take_rest() { return std::exchange(partial_, {}); }
    // Whether the stream's final event has been relayed.
    bool ended() const { return end_.ended(); }

private:
    SseEndWatch end_;
    std::string partial_;
    bool passing_ = false;
    bool dropping_event_ = false;
};

}  // namespace talvorin
