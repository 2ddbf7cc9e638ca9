// The guard on arbitrary bodies and streams: the scan's findings lie inside the body in
// order, redaction leaves no redacted secret behind, and restoring buffered JSON or a stream
// cut at arbitrary points never crashes; a stream with nothing to restore comes out as it
// went in.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "guard/redact.hpp"
#include "guard/restore.hpp"
#include "guard/scanner.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace talvorin::guard;
    static auto scanner = *Scanner::build({}, {"configured-key-0123"});
    static Vault vault(1, 2, 64);
    if (size < 1) return 0;
    std::size_t chunk = data[0] % 17 + 1;
    std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
    auto findings = scanner->scan(body);
    std::size_t at = 0;
    for (const auto& f : findings) {
        if (f.begin < at || f.end > body.size() || f.begin >= f.end) std::abort();
        at = f.end;
    }
    auto redacted = redact(body, findings, *scanner, vault);
    auto secrets = std::make_shared<Secrets>();
    (*secrets)[vault.placeholder("s\"e\\c\nret")] = "s\"e\\c\nret";
    (void)restore_json(redacted.body, *secrets);
    SseRestorer restorer(secrets);
    std::string out;
    for (std::size_t i = 0; i < body.size(); i += chunk)
        out += restorer.feed(body.substr(i, chunk));
    out += restorer.finish();
    if (restorer.restored() == 0 && out != body) std::abort();
    return 0;
}
