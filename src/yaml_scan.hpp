// A lexical check yaml-cpp 0.7 does not make: a quoted scalar left open at the end of the
// file is accepted by the library as if it were closed.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace talvorin::yaml {

// "end of stream inside a quoted scalar at line L column C" (where the scalar opens), when
// the text ends inside a single- or double-quoted scalar.
std::optional<std::string> unterminated_quote(std::string_view text);

}  // namespace talvorin::yaml
