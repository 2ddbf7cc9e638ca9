// The live page served at /ui: one self-contained document (markup, style and script, no
// outside assets) that reads /ui/data every two seconds.
#pragma once

#include <array>
#include <string_view>
#include <utility>

namespace talvorin {

std::string_view ui_page_html();

// The page loads nothing but its own figures, and no other site may frame it.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kUiPageHeaders{{
    {"content-security-policy",
     "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; "
     "connect-src 'self'; img-src 'self' data:; frame-ancestors 'none'; base-uri 'none'; "
     "form-action 'none'"},
    {"x-frame-options", "DENY"},
    {"x-content-type-options", "nosniff"},
    {"referrer-policy", "no-referrer"},
    {"cache-control", "no-store"},
}};

}  // namespace talvorin
