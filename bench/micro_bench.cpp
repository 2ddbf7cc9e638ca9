// Micro benchmarks of the per-request hot paths: building the body the local cut sends
// (reading a request: reader_bench.cpp), the keyword classifier on a long message, the /stats
// rendering and the live page's /ui/data.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "bench_requests.hpp"
#include "support/fake_secrets.hpp"
#include "support/usage_reference.hpp"

#include "config.hpp"
#include "guard/json_text.hpp"
#include "guard/redact.hpp"
#include "guard/scanner.hpp"
#include "intent.hpp"
#include "net/runtime.hpp"
#include "protocols/reader.hpp"
#include "server/routing.hpp"
#include "server/stats_registry.hpp"
#include "server/ui_data.hpp"
#include "types.hpp"
#include "usage.hpp"

namespace {

using namespace talvorin;
using bench::big_request;

// Routing a 50 KB agent request once it is read: the built-in rules (a tool loop: decided
// by the signals, the classifier not asked) against the classifier alone, which reads the
// last user message.
void plan_50kb(benchmark::State& state, bool rules) {
    auto request = decode_request(big_request(50 * 1024));
    Config config;
    if (!rules) config.routing.rules.clear();
    ClientContext client;
    for (auto _ : state) {
        benchmark::DoNotOptimize(plan_route(config, *request, client, RelayMode::Buffered));
    }
}
void BM_PlanRoute50KBRules(benchmark::State& state) {
    plan_50kb(state, true);
}
BENCHMARK(BM_PlanRoute50KBRules)->Unit(benchmark::kMicrosecond);
void BM_PlanRoute50KBClassifierOnly(benchmark::State& state) {
    plan_50kb(state, false);
}
BENCHMARK(BM_PlanRoute50KBClassifierOnly)->Unit(benchmark::kMicrosecond);
// The local cut: read, then splice the kept tail of messages and the new model in.
void BM_ReadAndCut1MiB(benchmark::State& state) {
    std::string body = big_request();
    for (auto _ : state) {
        auto req = decode_request(body);
        BodyEdits edits;
        edits.model = "local";
        std::vector<std::size_t> kept;
        for (std::size_t i = req->messages.size() / 2; i < req->messages.size(); ++i)
            kept.push_back(i);
        edits.messages = std::move(kept);
        std::string out = edited_body(*req, edits);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(body.size()));
}
BENCHMARK(BM_ReadAndCut1MiB)->Unit(benchmark::kMillisecond);

constexpr std::string_view kProse =
    "Please Consider The Following Lines Of Prose Without Keywords. ";
// Prose as word processors write it, with dashes and curly quotes (bytes from U+2000 up).
constexpr std::string_view kTypographic =
    "Please Consider \u201cThe Following\u201d Lines \u2014 Of Prose Without Keywords. ";
// Prose in a script but Latin: no place where a keyword could start.
constexpr std::string_view kCyrillic =
    "\u041f\u043e\u0436\u0430\u043b\u0443\u0439\u0441\u0442\u0430, \u0440\u0430\u0441"
    "\u0441\u043c\u043e\u0442\u0440\u0438\u0442\u0435 \u0441\u043b\u0435\u0434\u0443"
    "\u044e\u0449\u0438\u0435 \u0441\u0442\u0440\u043e\u043a\u0438. ";
// Prose full of keywords inside longer words ("ls " in "tools ", "test" in "latest"), none a
// word of its own: read to the end.
constexpr std::string_view kInsideWords =
    "The tools it calls control the models; the latest pathfinders rebuild nothing. ";
// Pasted source code without keywords: denser in the bytes keywords start with than prose.
constexpr std::string_view kCode =
    "    for (int idx = 0; idx < count; ++idx) total += values[idx] * scale;\n"
    "    if (total > limit) { stats.overflow++; return Status::kOverflow; }\n";
// Code in which a later rule's keyword ("error") comes every few lines: the scan finds a match
// in most of its blocks and never the first rule, so it reads to the end.
constexpr std::string_view kCodeWithMatches =
    "    for (int idx = 0; idx < count; ++idx) total += values[idx] * scale;\n"
    "    if (total > limit) { stats.overflow++; return Status::kOverflow; }\n"
    "    if (!ok) log_error(\"bad value\", idx);\n";

// 100 KiB of `unit` repeated.
std::string repeat_to_100kb(std::string_view unit) {
    std::string text;
    while (text.size() < 100 * 1024) text += unit;
    text.resize(100 * 1024);
    return text;
}

void classify_100kb(benchmark::State& state, std::string_view unit) {
    auto content = MessageContent{.text = repeat_to_100kb(unit)};
    for (auto _ : state) benchmark::DoNotOptimize(FastClassifier::classify_content(&content));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 100 * 1024);
}
void BM_ClassifyFast100KB(benchmark::State& state) {
    classify_100kb(state, kProse);
}
BENCHMARK(BM_ClassifyFast100KB)->Unit(benchmark::kMicrosecond);
void BM_ClassifyFast100KBTypographic(benchmark::State& state) {
    classify_100kb(state, kTypographic);
}
BENCHMARK(BM_ClassifyFast100KBTypographic)->Unit(benchmark::kMicrosecond);
void BM_ClassifyFast100KBCyrillic(benchmark::State& state) {
    classify_100kb(state, kCyrillic);
}
BENCHMARK(BM_ClassifyFast100KBCyrillic)->Unit(benchmark::kMicrosecond);
void BM_ClassifyFast100KBCode(benchmark::State& state) {
    classify_100kb(state, kCode);
}
BENCHMARK(BM_ClassifyFast100KBCode)->Unit(benchmark::kMicrosecond);
void BM_ClassifyFast100KBOneByte(benchmark::State& state) {
    classify_100kb(state, "a");
}
BENCHMARK(BM_ClassifyFast100KBOneByte)->Unit(benchmark::kMicrosecond);
void BM_ClassifyFast100KBInsideWords(benchmark::State& state) {
    classify_100kb(state, kInsideWords);
}
BENCHMARK(BM_ClassifyFast100KBInsideWords)->Unit(benchmark::kMicrosecond);
void BM_ClassifyFast100KBMatches(benchmark::State& state) {
    classify_100kb(state, kCodeWithMatches);
}
BENCHMARK(BM_ClassifyFast100KBMatches)->Unit(benchmark::kMicrosecond);

// The floor the classifier is measured against: one memmem pass per keyword (74).
void BM_MemmemBaseline74(benchmark::State& state) {
    auto text = repeat_to_100kb(kProse);
    for (auto _ : state) {
        for (int k = 0; k < 74; ++k)
            benchmark::DoNotOptimize(memmem(text.data(), text.size(), "zq", 2));
    }
}
BENCHMARK(BM_MemmemBaseline74)->Unit(benchmark::kMicrosecond);

// What /stats costs: a snapshot of the registry and its rendering.
void BM_RenderStats100Models(benchmark::State& state) {
    Config config;
    StatsRegistry stats;
    for (int i = 0; i < 100; ++i) {
        auto name = fmt::format("model-{}", i);
        stats.record_remote(name, 100, 50);
        std::vector<HeaderView> headers{{"x-ratelimit-remaining-requests", "99"},
                                        {"x-ratelimit-remaining-tokens", "1000"}};
        stats.record_rate_limits(name, headers);
    }
    for (auto _ : state) benchmark::DoNotOptimize(render_stats(stats.snapshot(), config));
}
BENCHMARK(BM_RenderStats100Models)->Unit(benchmark::kMicrosecond);

// What /ui/data costs after 100 000 requests over the last hour, by 256 client model names with
// prices: the ledger's view, a statistics snapshot and the rendering.
void BM_UiData100kRequests(benchmark::State& state) {
    Config config;
    config.pricing.models = {{"gpt-*", 2.5, 10}, {"claude-*", 3, 15}, {"model-7", 1, 2}};
    UiLedger ledger;
    StatsRegistry stats;
    const std::int64_t start = 1'800'000'000'000;
    for (int i = 0; i < 100'000; ++i) {
        Decision d;
        d.unix_ms = start + i * 36;  // spread over the hour
        d.model = fmt::format("gpt-{}", i % 256);
        d.route = i % 3 ? DecisionRoute::Local : DecisionRoute::Remote;
        d.rule = "routing.fast_local_intents";
        d.intent = "SHELL";
        d.status = 200;
        d.input_tokens = 1000;
        d.output_tokens = 200;
        d.seconds = 0.01 + (i % 100) * 1e-4;
        d.first_byte = 0.002 + (i % 50) * 1e-4;
        d.overhead = 1e-4 + (i % 20) * 1e-5;
        ledger.record(std::move(d));
        stats.record_remote(fmt::format("gpt-{}", i % 256), 1000, 200);
    }
    const std::int64_t now = start + 100'000 * 36;
    for (auto _ : state) {
        auto snapshot = stats.snapshot();
        benchmark::DoNotOptimize(render_ui_data(ledger.view(now), {snapshot, config, {}}));
    }
}
BENCHMARK(BM_UiData100kRequests)->Unit(benchmark::kMicrosecond);
// The secret guard's scan of a remote-bound body, with the compiled default rules. Bytes per
// second give the cost per MiB (1 ms / (MiB/s)).
const guard::Scanner& default_scanner() {
    static auto s = *guard::Scanner::build({}, {"sk-configured-0123456789abcdef"});
    return *s;
}

// A 1 MiB history of varied text: this program's own sources as tool results, with the
// assistant's and the user's turns between them.
std::string source_history() {
    std::string text;
    for (const auto& e :
         std::filesystem::recursive_directory_iterator(TALVORIN_SOURCE_DIR "/src")) {
        if (!e.is_regular_file()) continue;
        std::ifstream in(e.path());
        std::ostringstream b;
        b << in.rdbuf();
        text += b.str();
    }
    std::string s = R"({"model":"claude-x","max_tokens":4096,"messages":[)";
    std::size_t at = 0;
    for (int i = 0; s.size() < (1u << 20); ++i) {
        std::string part = text.substr(at % text.size(), 3000);
        at += 3000;
        if (i) s += ',';
        s +=
            i % 3 == 0 ? R"({"role":"user","content":")"
            : i % 3 == 1
                ? R"({"role":"assistant","content":[{"type":"text","text":")"
                : R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"t","content":")";
        s += guard::escaped(part);
        s += i % 3 == 0 ? R"("})" : R"("}]})";
    }
    return s + "]}";
}

void scan_bench(benchmark::State& state, const std::string& body) {
    const auto& scanner = default_scanner();
    std::size_t findings = 0;
    for (auto _ : state) {
        auto f = scanner.scan(body);
        findings = f.size();
        benchmark::DoNotOptimize(f.data());
    }
    state.counters["findings"] = static_cast<double>(findings);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(body.size()));
}

void BM_GuardScan1MiBHistory(benchmark::State& state) {
    scan_bench(state, big_request());
}
BENCHMARK(BM_GuardScan1MiBHistory)->Unit(benchmark::kMicrosecond);

void BM_GuardScan1MiBSourceHistory(benchmark::State& state) {
    scan_bench(state, source_history());
}
BENCHMARK(BM_GuardScan1MiBSourceHistory)->Unit(benchmark::kMicrosecond);

// What every remote-bound request pays: a small chat body, and 1 MiB of one repeated letter.
void BM_GuardScanSmall(benchmark::State& state) {
    scan_bench(state, R"({"model":"gpt-x","messages":[{"role":"user","content":")" +
                          std::string(140, 'a') + R"("}]})");
}
BENCHMARK(BM_GuardScanSmall)->Unit(benchmark::kMicrosecond);

void BM_GuardScan1MiBOneLetter(benchmark::State& state) {
    scan_bench(state, R"({"model":"gpt-x","messages":[{"role":"user","content":")" +
                          std::string(1 << 20, 'a') + R"("}]})");
}
BENCHMARK(BM_GuardScan1MiBOneLetter)->Unit(benchmark::kMicrosecond);

void BM_GuardScan1MiBImage(benchmark::State& state) {
    test::FakeSecrets fakes;
    std::string body =
        R"({"model":"gpt-4o","messages":[{"role":"user","content":[{"type":"image_url","image_url":{"url":"data:image/png;base64,)" +
        fakes.draw(test::kBase64, 1 << 20) + R"("}}]}]})";
    scan_bench(state, body);
}
BENCHMARK(BM_GuardScan1MiBImage)->Unit(benchmark::kMicrosecond);

// A history with two dozen secrets in it: the scan and the redaction that follows.
void BM_GuardRedact1MiBHistory(benchmark::State& state) {
    std::string body = source_history();
    test::FakeSecrets fakes;
    std::string env;
    for (const auto& k : fakes.every_kind()) env += test::FakeSecrets::place(k) + "\n";
    body.insert(body.size() - 2, R"(,{"role":"user","content":")" + guard::escaped(env) + R"("})");
    const auto& scanner = default_scanner();
    auto& vault = guard::Vault::process();
    for (auto _ : state) {
        auto r = guard::redact(body, scanner.scan(body), scanner, vault);
        benchmark::DoNotOptimize(r.body.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(body.size()));
}
BENCHMARK(BM_GuardRedact1MiBHistory)->Unit(benchmark::kMicrosecond);

// Reading a reply's usage: the scanner against the general parser it replaced, on a small
// chat reply, on 1 MiB replies with one long content string (code with escapes, and CJK text)
// and on one of many small values (logprobs), fed in pieces of a socket read's size.
std::string chat_reply(std::string_view content) {
    return fmt::format(
        R"({{"id":"chatcmpl-fake","object":"chat.completion","created":1700000000,"model":"fake","choices":[{{"index":0,"message":{{"role":"assistant","content":"{}"}},"finish_reason":"stop"}}],"usage":{{"prompt_tokens":12,"completion_tokens":5,"total_tokens":17}}}})",
        content);
}
std::string long_content(std::string_view line) {
    std::string s;
    while (s.size() < (1u << 20)) s += line;
    return s;
}
std::string many_tokens_reply() {
    std::string s =
        R"({"id":"chatcmpl-fake","object":"chat.completion","choices":[{"index":0,"logprobs":{"content":[)";
    for (int i = 0; s.size() < (1u << 20); ++i) {
        if (i) s += ',';
        s += fmt::format(
            R"({{"token":"t{}","logprob":-0.{},"bytes":[116,{}],"top_logprobs":[{{"token":"u","logprob":-1.5,"bytes":[117]}}]}})",
            i % 97, i % 1000, 48 + i % 10);
    }
    s += R"(]},"finish_reason":"stop"}],"usage":{"prompt_tokens":12,"completion_tokens":5000}})";
    return s;
}
template <class Scanner>
void usage_bench(benchmark::State& state, const std::string& body) {
    constexpr std::size_t kPiece = 16 * 1024;
    for (auto _ : state) {
        Scanner scanner(false);
        for (std::size_t at = 0; at < body.size(); at += kPiece) {
            scanner.feed(std::string_view(body).substr(at, kPiece));
        }
        auto counts = scanner.finish();
        if (!counts || counts->first != 12) state.SkipWithError("usage not read");
        benchmark::DoNotOptimize(counts);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(body.size()));
}
const std::string& small_reply() {
    static const std::string body = chat_reply("hello from the fake model");
    return body;
}
const std::string& code_reply() {
    static const std::string body = chat_reply(long_content(
        R"(    let value = compute(&input).map_err(|e| anyhow!(\"failed: {e}\"))?;\n)"));
    return body;
}
const std::string& cjk_reply() {
    static const std::string body = chat_reply(
        long_content("\xE4\xB8\xAD\xE6\x96\x87\xE7\x9A\x84\xE5\x9B\x9E\xE7\xAD\x94\xEF\xBC\x8C"
                     "\xE9\x95\xBF\xE5\xBA\xA6\xE4\xB8\x8D\xE4\xB8\x80 "));
    return body;
}
const std::string& many_reply() {
    static const std::string body = many_tokens_reply();
    return body;
}
void BM_UsageSmallScanner(benchmark::State& state) {
    usage_bench<UsageScanner>(state, small_reply());
}
BENCHMARK(BM_UsageSmallScanner);
void BM_UsageSmallBoost(benchmark::State& state) {
    usage_bench<test::ReferenceUsage>(state, small_reply());
}
BENCHMARK(BM_UsageSmallBoost);
void BM_Usage1MiBCodeScanner(benchmark::State& state) {
    usage_bench<UsageScanner>(state, code_reply());
}
BENCHMARK(BM_Usage1MiBCodeScanner)->Unit(benchmark::kMicrosecond);
void BM_Usage1MiBCodeBoost(benchmark::State& state) {
    usage_bench<test::ReferenceUsage>(state, code_reply());
}
BENCHMARK(BM_Usage1MiBCodeBoost)->Unit(benchmark::kMicrosecond);
void BM_Usage1MiBPlainScanner(benchmark::State& state) {
    static const std::string body = chat_reply(std::string(1u << 20, 'a'));
    usage_bench<UsageScanner>(state, body);
}
BENCHMARK(BM_Usage1MiBPlainScanner)->Unit(benchmark::kMicrosecond);
void BM_Usage1MiBPlainBoost(benchmark::State& state) {
    static const std::string body = chat_reply(std::string(1u << 20, 'a'));
    usage_bench<test::ReferenceUsage>(state, body);
}
BENCHMARK(BM_Usage1MiBPlainBoost)->Unit(benchmark::kMicrosecond);
void BM_Usage1MiBCjkScanner(benchmark::State& state) {
    usage_bench<UsageScanner>(state, cjk_reply());
}
BENCHMARK(BM_Usage1MiBCjkScanner)->Unit(benchmark::kMicrosecond);
void BM_Usage1MiBCjkBoost(benchmark::State& state) {
    usage_bench<test::ReferenceUsage>(state, cjk_reply());
}
BENCHMARK(BM_Usage1MiBCjkBoost)->Unit(benchmark::kMicrosecond);
void BM_Usage1MiBManyTokensScanner(benchmark::State& state) {
    usage_bench<UsageScanner>(state, many_reply());
}
BENCHMARK(BM_Usage1MiBManyTokensScanner)->Unit(benchmark::kMicrosecond);
void BM_Usage1MiBManyTokensBoost(benchmark::State& state) {
    usage_bench<test::ReferenceUsage>(state, many_reply());
}
BENCHMARK(BM_Usage1MiBManyTokensBoost)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    talvorin::tune_allocator();  // as the server does at start-up
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
}
