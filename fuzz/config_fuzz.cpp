// The configuration loader on arbitrary YAML: a configuration or a clear error, never a crash
// or a hang (aliases and merge keys included).
#include <cstdint>
#include <string_view>

#include "config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto config = talvorin::Config::from_yaml(text);
    if (!config && config.error().display().empty()) __builtin_trap();
    return 0;
}
