// The SSE scanners on arbitrary streams cut at arbitrary points: the line scanner and the
// usage filter never crash, and the filter relays the stream's own lines in their order,
// leaving out only whole lines.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "server/sse_scan.hpp"

namespace {

// Lines with their terminators; a last line without one counts as a line.
std::vector<std::string_view> lines(std::string_view text) {
    std::vector<std::string_view> out;
    while (!text.empty()) {
        auto nl = text.find('\n');
        auto n = nl == std::string_view::npos ? text.size() : nl + 1;
        out.push_back(text.substr(0, n));
        text.remove_prefix(n);
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    // The first byte picks the chunk size the stream arrives in.
    std::size_t step = 1 + data[0] % 64;
    std::string_view stream(reinterpret_cast<const char*>(data + 1), size - 1);
    talvorin::SseLineScanner scanner;
    talvorin::SseUsageFilter filter;
    std::string out;
    for (std::size_t i = 0; i < stream.size(); i += step) {
        auto piece = stream.substr(i, step);
        scanner.feed(piece, [](talvorin::TokenCounts) {});
        std::string chunk(piece);  // what may be relayed of it is left in place
        filter.feed(chunk, [](talvorin::TokenCounts) {});
        out += chunk;
    }
    out += filter.take_rest();
    auto given = lines(stream);
    std::size_t at = 0;
    for (auto line : lines(out)) {
        while (at < given.size() && given[at] != line) ++at;
        if (at == given.size()) std::abort();
        ++at;
    }
    return 0;
}
