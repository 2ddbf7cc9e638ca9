// The request reader on arbitrary bytes: never crashes, and a request it accepts is relayed
// byte for byte when nothing is to change, and edits into JSON it accepts again.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "protocols/reader.hpp"
#include "types.hpp"
#include "usage.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string body(reinterpret_cast<const char*>(data), size);
    // The same bytes as an upstream's reply body.
    (void)talvorin::usage_from_reply(body, false);
    (void)talvorin::usage_from_reply(body, true);
    // As a Messages or Responses request: read leniently, the typed turns' text readable, and
    // a cut of a list kept under a new model still the same protocol's request.
    for (auto endpoint : {talvorin::Endpoint::Messages, talvorin::Endpoint::Responses}) {
        auto other = talvorin::decode_request(body, endpoint);
        if (!other) continue;
        if (talvorin::edited_body(*other, {}) != body) std::abort();
        for (const auto& m : other->messages) (void)talvorin::content_of(*other, m);
        if (other->messages_value.empty() || body[other->messages_value.begin] != '[') continue;
        talvorin::BodyEdits cut;
        cut.model = "fuzz-model";
        std::vector<std::size_t> tail;
        for (std::size_t i = other->messages.size() / 2; i < other->messages.size(); ++i) {
            tail.push_back(i);
        }
        cut.messages = tail;
        auto again = talvorin::decode_request(talvorin::edited_body(*other, cut), endpoint);
        if (!again || again->model != "fuzz-model" || again->messages.size() != tail.size()) {
            std::abort();
        }
    }
    auto request = talvorin::decode_request(body);
    if (!request) return 0;
    if (talvorin::edited_body(*request, {}) != body) std::abort();
    // Keeping every other message under a new model name must stay a valid request.
    talvorin::BodyEdits edits;
    edits.model = "fuzz-model";
    std::vector<std::size_t> kept;
    for (std::size_t i = 0; i < request->messages.size(); i += 2) kept.push_back(i);
    edits.messages = kept;
    edits.request_usage = true;
    auto edited = talvorin::decode_request(talvorin::edited_body(*request, edits));
    if (!edited || edited->model != "fuzz-model" || edited->messages.size() != kept.size()) {
        std::abort();
    }
    return 0;
}
