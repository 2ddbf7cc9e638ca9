// Whether a value reads like a secret: long enough, random enough by its entropy and its
// mix of characters, and none of the things that look random to a count but are not — a
// template, a word or words, a code path, a file path, a format string.
#pragma once

#include <cstddef>
#include <string_view>

namespace talvorin::guard {

// What the checks need from the configuration.
struct CheckSettings {
    double entropy_min = 3.0;  // bits per byte of a value
    std::size_t min_length = 12;
};

// Shannon entropy of the bytes of `s`, in bits per byte.
double entropy(std::string_view s);

bool random_enough(std::string_view value, const CheckSettings& settings);

// ${NAME}, <token>, ***, our own placeholders.
bool is_template(std::string_view v);
// password, changeme, your_key_here.
bool dictionary_value(std::string_view v);

}  // namespace talvorin::guard
