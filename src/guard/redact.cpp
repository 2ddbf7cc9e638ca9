#include "guard/redact.hpp"

#include "guard/json_text.hpp"

namespace talvorin::guard {

Redacted redact(std::string_view body, std::span<const Finding> findings, const Scanner& scanner,
                Vault& vault) {
    Redacted r;
    r.body.reserve(body.size());
    std::size_t at = 0;
    for (const auto& f : findings) {
        if (scanner.action(f) != Action::Redact) continue;
        r.body.append(body.substr(at, f.begin - at));
        r.body += vault.placeholder(decode_content(body.substr(f.begin, f.end - f.begin)));
        at = f.end;
        ++r.count;
    }
    r.body.append(body.substr(at));
    return r;
}

}  // namespace talvorin::guard
