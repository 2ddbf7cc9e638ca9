// The plain-head reader on arbitrary bytes: it never crashes, and every head it takes, the
// general parser takes too and reads the same way. The first byte picks a request or a reply.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "support/h1_head_reference.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const bool reply = (data[0] & 1) != 0;
    std::string_view head(reinterpret_cast<const char*>(data) + 1, size - 1);
    constexpr std::size_t kLimit = 4096;
    auto differs = reply ? talvorin::test::plain_reply_differs(head, kLimit)
                         : talvorin::test::plain_request_differs(head, kLimit);
    if (differs && !differs->empty()) {
        std::fprintf(stderr, "plain reader and general parser differ: %s\n", differs->c_str());
        std::abort();
    }
    return 0;
}
