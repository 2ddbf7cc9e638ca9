// Requests the micro benchmarks read: a coding assistant's chat request of any size, the same
// agent's history as a Messages and as a Responses request, and the small chat request of the
// instruction count.
#pragma once

#include <fmt/format.h>

#include <string>

namespace talvorin::bench {

// A line of pasted source, escaped as a JSON string carries it.
inline constexpr const char* kCodeLine =
    "    let value = compute(&input).map_err(|e| anyhow!(\\\"failed: {e}\\\"))?;\\n";

inline std::string repeated_line(int n) {
    std::string s;
    for (int k = 0; k < n; ++k) s += kCodeLine;
    return s;
}

// A realistic ~1 MiB coding-assistant request: system prompt, tools, hundreds of turns,
// some with content parts and tool calls.
inline std::string big_request(std::size_t size = 1u << 20) {
    std::string s = R"({"model":"gpt-4o","temperature":0.2,"stream":true,"tools":[)";
    for (int t = 0; t < 20; ++t) {
        if (t) s += ',';
        s += fmt::format(
            R"({{"type":"function","function":{{"name":"tool_{}","description":"Runs a thing in the workspace","parameters":{{"type":"object","properties":{{"path":{{"type":"string","description":"file path"}},"limit":{{"type":"integer","minimum":1}}}},"required":["path"]}}}}}})",
            t);
    }
    s += R"(],"messages":[{"role":"system","content":")";
    s += std::string(8000, 'x');
    s += R"("})";
    int i = 0;
    while (s.size() < size) {
        ++i;
        if (i % 5 == 0) {
            s += R"(,{"role":"user","content":[{"type":"text","text":")";
            s += repeated_line(20);
            s +=
                R"("},{"type":"image_url","image_url":{"url":"data:image/png;base64,iVBORw0KGgo="}}]})";
        } else if (i % 5 == 1) {
            s +=
                R"(,{"role":"assistant","content":"","tool_calls":[{"id":"call_1","type":"function","function":{"name":"tool_1","arguments":"{\"path\":\"src/main.rs\"}"}}]})";
        } else {
            s += R"(,{"role":"tool","tool_call_id":"call_1","content":")";
            s += repeated_line(30);
            s += R"("})";
        }
    }
    s += "]}";
    return s;
}

// The same agent speaking Messages: a system prompt, tools, typed turns with an injected
// reminder, tool_use and tool_result blocks, and thinking asked for.
inline std::string messages_request(std::size_t size) {
    std::string s =
        R"({"model":"claude-x","max_tokens":4096,"stream":true,"thinking":{"type":"enabled","budget_tokens":2048},"system":[{"type":"text","text":")";
    s += std::string(8000, 'x');
    s += R"("}],"tools":[)";
    for (int t = 0; t < 20; ++t) {
        if (t) s += ',';
        s += fmt::format(
            R"({{"name":"tool_{}","description":"Runs a thing in the workspace","input_schema":{{"type":"object","properties":{{"path":{{"type":"string"}}}},"required":["path"]}}}})",
            t);
    }
    s +=
        R"(],"messages":[{"role":"user","content":[{"type":"text","text":"<system-reminder>Be brief.</system-reminder>"},{"type":"text","text":"Fix the failing test."}]})";
    int i = 0;
    while (s.size() < size) {
        ++i;
        if (i % 2 == 1) {
            s +=
                R"(,{"role":"assistant","content":[{"type":"text","text":"Reading the file."},{"type":"tool_use","id":"toolu_1","name":"tool_1","input":{"path":"src/main.rs"}}]})";
        } else {
            s +=
                R"(,{"role":"user","content":[{"type":"tool_result","tool_use_id":"toolu_1","content":")";
            s += repeated_line(30);
            s += R"("}]})";
        }
    }
    s += "]}";
    return s;
}

// The same agent speaking Responses: instructions, tools, function calls and their outputs.
inline std::string responses_request(std::size_t size) {
    std::string s =
        R"({"model":"gpt-x","stream":true,"reasoning":{"effort":"low"},"instructions":")";
    s += std::string(8000, 'x');
    s += R"(","tools":[)";
    for (int t = 0; t < 20; ++t) {
        if (t) s += ',';
        s += fmt::format(
            R"({{"type":"function","name":"tool_{}","description":"Runs a thing in the workspace","parameters":{{"type":"object","properties":{{"path":{{"type":"string"}}}}}}}})",
            t);
    }
    s +=
        R"(],"input":[{"role":"user","content":[{"type":"input_text","text":"Fix the failing test."}]})";
    int i = 0;
    while (s.size() < size) {
        ++i;
        if (i % 2 == 1) {
            s +=
                R"(,{"type":"function_call","call_id":"call_1","name":"tool_1","arguments":"{\"path\":\"src/main.rs\"}"})";
        } else {
            s += R"(,{"type":"function_call_output","call_id":"call_1","output":")";
            s += repeated_line(30);
            s += R"("})";
        }
    }
    s += "]}";
    return s;
}

// The instruction count's small request: one user message of 140 bytes.
inline std::string small_request() {
    return R"({"model":"gpt-x","messages":[{"role":"user","content":")" + std::string(140, 'a') +
           R"("}]})";
}

}  // namespace talvorin::bench
