// The explanation of one request, from the same reader and planner as the relays.
#include "server/explain.hpp"

#include <fmt/format.h>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <map>

#include "guard/scanner.hpp"
#include "host_port.hpp"
#include "protocols/reader.hpp"
#include "server/intake.hpp"
#include "server/routing.hpp"

namespace talvorin {

// Runs the intake's decoder and the relays' planner with an empty client context, so no route
// header, query or credential influences the result. Lines are gathered in `out` and returned
// together; a refusal returns its text alone, without a partial explanation.
std::expected<std::string, std::string> explain_request(const Config& config,
                                                        const EndpointInfo& endpoint,
                                                        std::string body) {
    auto decoded = decode_request(std::move(body), endpoint.endpoint);
    if (!decoded) {
        const auto& e = decoded.error();
        return std::unexpected(
            refusal_text(e.syntax ? Refusal::Malformed : Refusal::Shape, e.message));
    }
    const auto& request = *decoded;
    // Streaming takes both the body's wish and an endpoint that can stream, as the plan may depend
    // on the relay mode.
    const bool stream = request.stream.value_or(false) && endpoint.streams;
    auto plan = plan_route(config, request, ClientContext{},
                           stream ? RelayMode::Streamed : RelayMode::Buffered);
    if (plan.unserved) {
        return std::unexpected(refusal_text(Refusal::NotServed, endpoint.protocol->name));
    }
    const auto& s = request.signals;
    std::string out;
    auto line = [&](const std::string& text) {
        out += text;
        out += '\n';
    };
    line(fmt::format("endpoint: {}", endpoint.name));
    line(fmt::format("model: {}", request.model));
    line(fmt::format(
        "signals: tools_declared={} tool_calls={} tool_results={} "
        "newest_tool_result={} media={} thinking={} user_turns={} "
        "input_tokens=~{} messages={} stream={}",
        s.tools_declared, s.tool_calls, s.tool_results, s.newest_tool_result, s.media, s.thinking,
        s.user_turns, request.input_tokens_estimate(), request.messages.size(), stream));
    line(fmt::format("rule: {}", plan.rule));
    if (!plan.intent.empty()) line(fmt::format("intent: {}", plan.intent));
    for (const auto& l : plan.lines) line(fmt::format("decision: {}", l));
    // Not counted here: the explanation touches no network.
    if (plan.count_wanted && config.llm.tokenizer != TokenizerMode::Bytes) {
        // The two texts differ in one condition: in auto mode the count also waits for the server
        // to be recognised, while in server mode it is simply used.
        line(config.llm.tokenizer == TokenizerMode::Auto
                 ? "count: near the local budget, so the local server's /tokenize would count it "
                   "and decide, once its /props shows it is llama.cpp's server"
                 : "count: near the local budget, so the local server's /tokenize would count it "
                   "and decide");
    }
    // URLs are printed without user and password, here and in the fallback line.
    line(fmt::format("route: {} {}", plan.local() ? "local" : "remote",
                     redact_userinfo(plan.primary.url)));
    // Only the fallback for a failing local server is shown; without one the line is absent.
    if (const Attempt* f = plan.fallback_for(FallbackOn::LocalFailure)) {
        line(fmt::format("fallback: remote {}", redact_userinfo(f->url)));
    }
    // What the secret scan finds, by rule: never a value.
    if (config.guard.enabled && config.guard.scanner) {
        // Counts findings per rule name. The map sorts the names, so the line reads the same on
        // each run: two findings of rule "b" and one of "a" give "guard: a=1 b=2". With the guard
        // off or no scanner there is no line at all, which differs from "no findings".
        const auto& scanner = *config.guard.scanner;
        std::map<std::string, std::size_t> by_rule;
        for (const auto& f : scanner.scan(request.body)) ++by_rule[scanner.rule(f).name];
        std::string findings;
        for (const auto& [rule, n] : by_rule) {
            findings += fmt::format("{}{}={}", findings.empty() ? "" : " ", rule, n);
        }
        line(fmt::format("guard: {}", findings.empty() ? "no findings" : findings));
    }
    return out;
}

// Finds the endpoint, reads the whole file and prints the explanation. Errors go to standard error
// and leave standard output empty, so the output can be piped.
int explain_file(const Config& config, const std::string& path, std::string_view endpoint_name) {
    const EndpointInfo* endpoint = nullptr;
    for (const auto* e : endpoint_infos()) {
        if (e->name == endpoint_name) endpoint = e;
    }
    // Checked before the file is opened, so a wrong endpoint name gives 2 even if the path is bad
    // too.
    if (!endpoint) {
        std::fprintf(stderr, "Error: unknown endpoint %s\n",
                     talvorin::quoted(endpoint_name).c_str());
        return 2;
    }
    // Binary mode keeps the bytes as they are, as the intake would receive them.
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) {
        std::fprintf(stderr, "Error: cannot read %s: %s\n", talvorin::quoted(path).c_str(),
                     std::strerror(errno));
        return 1;
    }
    std::string body;
    char buf[65536];
    // Appends exactly the n bytes read, so zero bytes in the file survive; the loop ends when a
    // read yields none.
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) body.append(buf, n);
    std::fclose(f);
    auto explained = explain_request(config, *endpoint, std::move(body));
    if (!explained) {
        std::fprintf(stderr, "Error: %s\n", explained.error().c_str());
        return 1;
    }
    // The text already ends in a newline, and fputs adds none.
    std::fputs(explained->c_str(), stdout);
    return 0;
}

}  // namespace talvorin
