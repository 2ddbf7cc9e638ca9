// The key path of the value a reader is at ("messages[2].role"), kept as the steps that lead
// there and written out only when an error names it.
#pragma once

#include <fmt/format.h>

#include <array>
#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

namespace talvorin {

class KeyPath {
public:
    // `key` must outlive the step: the readers push the names they know, not the client's
    // bytes.
    void push_key(std::string_view key) { push({key.data(), key.size(), false}); }
    void push_index(std::size_t i) { push({nullptr, i, true}); }
    void pop() { --depth_; }

    std::string text() const {
        std::string out;
        for (std::size_t i = 0; i < depth_; ++i) {
            const Step& s = steps_[i];
            if (s.is_index) {
                fmt::format_to(std::back_inserter(out), "[{}]", s.number);
            } else {
                if (!out.empty()) out += '.';
                out.append(s.key, s.number);
            }
        }
        return out;
    }

private:
    // Left uninitialised until pushed: a path costs nothing until it is used.
    struct Step {
        const char* key;
        std::size_t number;  // the key's length, or the index
        bool is_index;
    };
    // The request readers descend at most three named levels (messages[i].role).
    static constexpr std::size_t kMaxDepth = 4;

    void push(Step s) { steps_[depth_++] = s; }

    std::array<Step, kMaxDepth> steps_;
    std::size_t depth_ = 0;
};

// Whether `key` is `name`, compared in place (the length known when the code is built).
template <std::size_t N>
bool is_key(std::string_view key, const char (&name)[N]) {
    return key.size() == N - 1 && std::memcmp(key.data(), name, N - 1) == 0;
}

}  // namespace talvorin
