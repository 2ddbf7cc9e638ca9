// Reading token usage out of a server-sent-event stream as it passes: lines split across
// chunks (LF or CRLF), "data:" payloads, and the usage figures of a chunk.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace talvorin {

using TokenCounts = std::pair<std::uint64_t, std::uint64_t>;  // prompt, completion

// The usage a data line reports, when it is counted: both figures present as non-negative
// integers and at least one of them not 0.
std::optional<TokenCounts> usage_from_sse_line(std::string_view line);

class SseLineScanner {
public:
    static constexpr std::size_t kMaxTail = 65536;

    // Consumes the complete lines that `chunk` finishes; calls on_usage for each counted
    // usage report. Each byte is scanned once, a retained unterminated tail excepted.
    template <class F>
    void feed(std::string_view chunk, F&& on_usage) {
        while (!chunk.empty()) {
            auto nl = chunk.find('\n');
            if (nl == std::string_view::npos) {
                if (tail_.size() + chunk.size() > kMaxTail) {
                    tail_.clear();  // an overlong partial line is dropped
                } else {
                    tail_.append(chunk);
                }
                return;
            }
            std::string_view line = chunk.substr(0, nl);
            if (!tail_.empty()) {
                tail_.append(line);
                line = tail_;
            }
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            if (auto usage = usage_from_sse_line(line)) on_usage(*usage);
            tail_.clear();
            chunk.remove_prefix(nl + 1);
        }
    }

private:
    std::string tail_;
};

}  // namespace talvorin
