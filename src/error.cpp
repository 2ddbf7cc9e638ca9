// Display, debug and HTTP forms of the proxy's failure values.
#include "error.hpp"

#include <fmt/format.h>
#include <cstring>

#include "json_out.hpp"

namespace talvorin {

// Turns failure values into a readable line, a debug form and, for Error, an HTTP status and JSON
// body. Each payload type renders itself; Error picks the renderer by visiting its variant and
// adds the name or prefix its kind has in one table, which also holds status and code. The
// error_chain functions join an error's text with its causes for a fuller account. Escaping here
// covers quotes, backslashes, newline, return, tab and NUL; other bytes pass unchanged, so this is
// a debug form and the JSON body uses its own writer.
std::string quoted(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    for (char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default: out += c;
        }
    }
    out += '"';
    return out;
}

// A custom message wins over the code. With neither set the result is empty, since a zero code
// counts as no error and never reaches strerror.
std::string IoError::display() const {
    if (!custom.empty() || !code) return custom;
    return fmt::format("{} (os error {})", std::strerror(code.value()), code.value());
}

std::string IoError::debug() const {
    if (!custom.empty() || !code) return fmt::format("Custom {{ error: {} }}", quoted(custom));
    return fmt::format("Os {{ code: {}, message: {} }}", code.value(),
                       quoted(std::strerror(code.value())));
}

std::string ConfigError::display() const {
    switch (kind) {
        case Kind::FileRead: return "Failed to read configuration file: " + io.display();
        case Kind::Parse: return "Failed to parse configuration: " + message;
        case Kind::NotFound: return message;
        case Kind::Validation: return "Invalid configuration: " + message;
    }
    return message;
}

std::string ConfigError::debug() const {
    switch (kind) {
        case Kind::FileRead: return "FileRead(" + io.debug() + ")";
        case Kind::Parse: return "Parse(" + quoted(message) + ")";
        case Kind::NotFound: return "NotFound(" + quoted(message) + ")";
        case Kind::Validation: return "Validation(" + quoted(message) + ")";
    }
    return {};
}

// Only these two kinds wrap another error; for NotFound and Validation the message is the whole
// story, so there is no further cause.
std::optional<std::string> ConfigError::source() const {
    if (kind == Kind::FileRead) return io.display();
    if (kind == Kind::Parse) return message;
    return std::nullopt;
}

std::string HttpError::debug() const {
    return fmt::format(
        "HttpError {{ message: {}, causes: [{}], connect: {}, timeout: {}, body: {}, decode: {} }}",
        quoted(message),
        [&] {
            std::string s;
            for (const auto& c : causes) {
                // A quoted cause holds at least its two quote marks, so this test finds the first
                // entry correctly even when a cause is empty.
                if (!s.empty()) s += ", ";
                s += quoted(c);
            }
            return s;
        }(),
        connect, timeout, body, decode);
}

std::string error_chain(const HttpError& error) {
    std::string out = error.message;
    for (const auto& cause : error.causes) {
        out += " → ";
        out += cause;
    }
    return out;
}

namespace {

struct KindInfo {
    const char* name;
    const char* prefix;
    int status;
    const char* code;
};

// Indexed by the numeric value of ErrorKind, so rows must keep the enum's order and a new kind
// needs its row at the same position. Timeout, for example, is 7 and picks the eighth row, status
// 504.
constexpr KindInfo kKinds[] = {
    {"Config", "Configuration error: ", 500, "CONFIG_ERROR"},
    {"Http", "HTTP request error: ", 502, "HTTP_ERROR"},
    {"Json", "JSON error: ", 400, "JSON_ERROR"},
    {"Llm", "LLM inference error: ", 502, "LLM_ERROR"},
    {"Intent", "Intent classification error: ", 500, "INTENT_ERROR"},
    {"Image", "Image processing error: ", 422, "IMAGE_ERROR"},
    {"Io", "IO error: ", 500, "IO_ERROR"},
    {"Timeout", "Timeout error: ", 504, "TIMEOUT_ERROR"},
    {"InvalidRequest", "Invalid request: ", 400, "INVALID_REQUEST"},
    {"Upstream", "Upstream error: ", 502, "UPSTREAM_ERROR"},
    {"Routing", "Routing error: ", 500, "ROUTING_ERROR"},
    {"ToolExecution", "Tool execution error: ", 500, "TOOL_EXECUTION_ERROR"},
};

const KindInfo& info(ErrorKind kind) {
    return kKinds[static_cast<int>(kind)];
}

}  // namespace

int Error::status() const {
    return info(kind_).status;
}

std::string_view Error::code() const {
    return info(kind_).code;
}

// The prefix comes from the kind, not the payload type, so the kinds that carry plain text still
// read differently.
std::string Error::display() const {
    std::string inner = std::visit(
        [](const auto& p) -> std::string {
            using T = std::decay_t<decltype(p)>;
            if constexpr (std::is_same_v<T, std::string>) {
                return p;
            } else {
                return p.display();
            }
        },
        payload_);
    return info(kind_).prefix + inner;
}

std::string Error::debug() const {
    std::string inner = std::visit(
        [](const auto& p) -> std::string {
            using T = std::decay_t<decltype(p)>;
            if constexpr (std::is_same_v<T, std::string>) {
                return quoted(p);
            } else {
                return p.debug();
            }
        },
        payload_);
    return fmt::format("{}({})", info(kind_).name, inner);
}

// The first cause is the payload's own text without the kind's prefix; a plain string payload
// yields none, as display already shows all of it.
std::vector<std::string> Error::causes() const {
    std::vector<std::string> out;
    if (auto* c = std::get_if<ConfigError>(&payload_)) {
        out.push_back(c->display());
        if (auto s = c->source()) out.push_back(*s);
    } else if (auto* h = std::get_if<HttpError>(&payload_)) {
        out.push_back(h->message);
        out.insert(out.end(), h->causes.begin(), h->causes.end());
    } else if (auto* io = std::get_if<IoError>(&payload_)) {
        out.push_back(io->display());
    }
    return out;
}

std::string Error::body() const {
    std::string out = R"({"error":{"code":")";
    out += code();
    out += R"(","message":)";
    // The literal before this has no opening quote because append_string writes the quotes along
    // with the escaped text. The code above needs no escaping, being a fixed table entry.
    json::append_string(out, display());
    out += "}}";
    return out;
}

// Texts can repeat along the chain: a parse failure "m" gives "Configuration error: Failed to
// parse configuration: m → Failed to parse configuration: m → m".
std::string error_chain(const Error& error) {
    std::string out = error.display();
    for (const auto& cause : error.causes()) {
        out += " → ";
        out += cause;
    }
    return out;
}

}  // namespace talvorin
