// The guard's accuracy on a corpus: at least 200 made-up secrets of the real formats embedded
// in tool output (how many are found, value for value), and tens of MB of ordinary text —
// source code, logs and base64 data — wrapped as request bodies (how many findings there are
// per 10 MB, each printed with its rule so it can be judged). Not a test: it prints figures.
//
// guard_corpus [--source DIR]... [--binaries DIR] [--log FILE]... [--mb N]
// Without options it reads the system's headers and Python library as source code, its shared
// libraries as binary data for base64, its package logs, and synthesises the rest of the logs.
#include <fmt/format.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "guard/json_text.hpp"
#include "guard/scanner.hpp"
#include "support/fake_secrets.hpp"

namespace {

using namespace talvorin;
namespace fs = std::filesystem;

std::string read(const fs::path& p, std::size_t limit) {
    std::ifstream in(p, std::ios::binary);
    std::string s(limit, '\0');
    in.read(s.data(), static_cast<std::streamsize>(limit));
    s.resize(static_cast<std::size_t>(in.gcount()));
    return s;
}

// Text files under `dirs` with one of `exts`, up to `bytes` in all.
std::string gather(const std::vector<std::string>& dirs, const std::vector<std::string>& exts,
                   std::size_t bytes) {
    std::string out;
    for (std::size_t k = 0; k < dirs.size(); ++k) {
        const auto& d = dirs[k];
        const std::size_t quota = bytes * (k + 1) / dirs.size();  // an equal share of each
        std::error_code ec;
        for (fs::recursive_directory_iterator it(d, ec), end; it != end && out.size() < quota;
             it.increment(ec)) {
            if (ec || !it->is_regular_file(ec)) continue;
            auto ext = it->path().extension().string();
            if (std::find(exts.begin(), exts.end(), ext) == exts.end()) continue;
            out += read(it->path(), 1 << 20);
            out += '\n';
        }
    }
    return out;
}

std::string base64(std::string_view bytes) {
    static constexpr char kT[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve(bytes.size() * 4 / 3 + 4);
    std::size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        auto a = static_cast<unsigned char>(bytes[i]), b = static_cast<unsigned char>(bytes[i + 1]),
             c = static_cast<unsigned char>(bytes[i + 2]);
        out += kT[a >> 2];
        out += kT[((a & 3) << 4) | (b >> 4)];
        out += kT[((b & 15) << 2) | (c >> 6)];
        out += kT[c & 63];
    }
    return out + "==";
}

// Access and application logs with the identifiers logs are full of.
std::string synthetic_logs(std::size_t bytes) {
    test::FakeSecrets r(99);
    std::string out;
    const char* paths[] = {"/api/v1/users", "/healthz", "/static/app.js", "/login", "/orders"};
    for (int i = 0; out.size() < bytes; ++i) {
        std::string uuid = r.draw("0123456789abcdef", 8) + "-" + r.draw("0123456789abcdef", 4) +
                           "-4" + r.draw("0123456789abcdef", 3) + "-a" +
                           r.draw("0123456789abcdef", 3) + "-" + r.draw("0123456789abcdef", 12);
        out += fmt::format(
            "10.0.{}.{} - - [03/Jan/2027:04:{:02}:{:02} +0000] \"GET {}?id={} HTTP/1.1\" 200 {} "
            "\"-\" \"Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36\" rt=0.{:03}\n",
            i % 256, i % 200, i % 60, i % 59, paths[i % 5], uuid, 100 + i % 9000, i % 1000);
        out += fmt::format(
            "{{\"ts\":\"2027-01-03T04:{:02}:{:02}.{:06}Z\",\"level\":\"info\",\"msg\":\"request "
            "done\",\"request_id\":\"{}\",\"trace\":\"{}\",\"commit\":\"{}\",\"duration_ms\":{}}}"
            "\n",
            i % 60, i % 59, i % 999999, uuid, r.draw("0123456789abcdef", 32),
            r.draw("0123456789abcdef", 40), i % 5000);
    }
    return out;
}

// 1 MiB request bodies, the text as tool results.
std::vector<std::string> bodies(const std::string& text) {
    std::vector<std::string> out;
    constexpr std::size_t kChunk = 1 << 20;
    for (std::size_t at = 0; at < text.size(); at += kChunk) {
        out.push_back(
            R"({"model":"m","messages":[{"role":"user","content":[{"type":"tool_result","tool_use_id":"t","content":")" +
            guard::escaped(text.substr(at, kChunk)) + R"("}]}]})");
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> source_dirs, logs;
    std::string binaries = "/usr/lib/x86_64-linux-gnu";
    std::size_t mb = 50;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string_view a = argv[i];
        if (a == "--source") source_dirs.push_back(argv[i + 1]);
        if (a == "--binaries") binaries = argv[i + 1];
        if (a == "--log") logs.push_back(argv[i + 1]);
        if (a == "--mb") mb = std::stoul(argv[i + 1]);
    }
    if (source_dirs.empty())
        source_dirs = {"/usr/include", "/usr/lib/python3.11", "/usr/share/perl"};
    if (logs.empty()) logs = {"/var/log/dpkg.log", "/var/log/apt/history.log"};
    const std::size_t total = mb << 20;
    auto scanner = *guard::Scanner::build({}, {});

    std::string code = gather(
        source_dirs,
        {".h", ".hpp", ".hh", ".py", ".c", ".cpp", ".pm", ".pl", ".js", ".json", ".yaml", ".cfg"},
        total * 6 / 10);
    std::string log_text;
    for (const auto& l : logs) log_text += read(l, total / 20);
    log_text += synthetic_logs(total * 2 / 10 - std::min(log_text.size(), total * 2 / 10));
    std::string bin = gather({binaries}, {".so", ".a"}, total * 2 / 10 * 3 / 4);
    std::string b64 = base64(bin);
    struct Part {
        std::string_view name;
        const std::string* text;
    };
    std::size_t ordinary = 0, false_findings = 0;
    std::map<std::string, std::size_t> by_rule;
    for (const Part& p :
         {Part{"source code", &code}, Part{"logs", &log_text}, Part{"base64", &b64}}) {
        std::size_t n = 0;
        for (const auto& body : bodies(*p.text)) {
            for (const auto& f : scanner->scan(body)) {
                ++n;
                ++by_rule[scanner->rule(f).name];
                std::string v = guard::decode_content(body.substr(f.begin, f.end - f.begin));
                std::size_t lo = f.begin > 60 ? f.begin - 60 : 0;
                fmt::print("  {} [{}]: {:.40} … in {:?}\n", p.name, scanner->rule(f).name, v,
                           body.substr(lo, f.end + 20 - lo).substr(0, 140));
            }
        }
        fmt::print("{}: {:.1f} MB, {} findings\n", p.name, p.text->size() / 1e6, n);
        ordinary += p.text->size();
        false_findings += n;
    }
    fmt::print("ordinary text: {:.1f} MB, {} findings ({:.2f} per 10 MB)\n", ordinary / 1e6,
               false_findings, false_findings / (ordinary / 1e7));
    for (const auto& [rule, n] : by_rule) fmt::print("  {}: {}\n", rule, n);

    // Made-up secrets in tool output: a stretch of the source code around each.
    std::size_t fakes = 0, found = 0;
    for (std::uint64_t seed = 1; seed <= 10; ++seed) {
        test::FakeSecrets gen(seed);
        for (const auto& k : gen.every_kind()) {
            ++fakes;
            std::size_t at = (seed * 7919 + fakes * 104729) % (code.size() - 4000);
            std::string text = code.substr(at, 1500) + "\n$ cat config/.env\n" +
                               test::FakeSecrets::place(k) + "\n" + code.substr(at + 1500, 1500);
            std::string body = bodies(text).front();
            bool hit = false;
            for (const auto& f : scanner->scan(body)) {
                hit |= guard::decode_content(body.substr(f.begin, f.end - f.begin)) == k.secret;
            }
            if (hit) {
                ++found;
            } else {
                fmt::print("  missed [{}]: {:.60}\n", k.rule, k.secret);
            }
        }
    }
    fmt::print("made-up secrets found: {}/{}\n", found, fakes);
}
