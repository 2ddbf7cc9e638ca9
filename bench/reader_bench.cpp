// Micro benchmarks of reading a client's request: the small request every relayed request
// resembles, agent histories of 50 KB in each protocol, and bodies of 1 MiB.
#include <benchmark/benchmark.h>

#include <string>

#include "bench_requests.hpp"
#include "protocols/reader.hpp"

namespace {

using namespace talvorin;
using bench::big_request;

void read_bench(benchmark::State& state, const std::string& body, Endpoint endpoint) {
    for (auto _ : state) {
        auto req = decode_request(body, endpoint);
        if (!req) {
            state.SkipWithError(req.error().message.c_str());
            break;
        }
        benchmark::DoNotOptimize(req->messages.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(body.size()));
}

void BM_ReadSmall(benchmark::State& state) {
    read_bench(state, bench::small_request(), Endpoint::Chat);
}
BENCHMARK(BM_ReadSmall);
// A coding agent's history: tools, tool calls and results, content parts with an image.
void BM_Read50KB(benchmark::State& state) {
    read_bench(state, big_request(50 * 1024), Endpoint::Chat);
}
BENCHMARK(BM_Read50KB)->Unit(benchmark::kMicrosecond);
void BM_Read50KBMessages(benchmark::State& state) {
    read_bench(state, bench::messages_request(50 * 1024), Endpoint::Messages);
}
BENCHMARK(BM_Read50KBMessages)->Unit(benchmark::kMicrosecond);
void BM_Read50KBResponses(benchmark::State& state) {
    read_bench(state, bench::responses_request(50 * 1024), Endpoint::Responses);
}
BENCHMARK(BM_Read50KBResponses)->Unit(benchmark::kMicrosecond);

// What every relayed request costs: reading it (the body itself is relayed as received).
void BM_Read1MiB(benchmark::State& state) {
    read_bench(state, big_request(), Endpoint::Chat);
}
BENCHMARK(BM_Read1MiB)->Unit(benchmark::kMillisecond);
void BM_Read1MiBMessages(benchmark::State& state) {
    read_bench(state, bench::messages_request(1u << 20), Endpoint::Messages);
}
BENCHMARK(BM_Read1MiBMessages)->Unit(benchmark::kMillisecond);

// One message of 1 MiB without escapes, a pasted text: its string read whole.
void BM_ReadOneMessage1MiB(benchmark::State& state) {
    std::string body = R"({"model":"gpt-4o","messages":[{"role":"user","content":")" +
                       std::string(1 << 20, 'a') + R"("}]})";
    read_bench(state, body, Endpoint::Chat);
}
BENCHMARK(BM_ReadOneMessage1MiB)->Unit(benchmark::kMicrosecond);

}  // namespace
