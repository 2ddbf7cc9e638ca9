// Failure values of the proxy: configuration loading errors, the shared HTTP client's
// errors, and the one `Error` type of serving and request handling with its HTTP mapping.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

namespace talvorin {

// Writes `text` as a double-quoted string with backslash escapes (the debug form of a text).
std::string quoted(std::string_view text);

// An operating-system error, or a custom I/O failure carrying its own message.
struct IoError {
    std::error_code code;
    std::string custom;  // set for failures that are not a plain OS error

    static IoError os(int errnum) {
        return IoError{std::error_code(errnum, std::generic_category()), {}};
    }
    static IoError other(std::string message) { return IoError{{}, std::move(message)}; }

    std::string display() const;
    std::string debug() const;
};

struct ConfigError {
    enum class Kind { FileRead, Parse, NotFound, Validation };

    Kind kind = Kind::Validation;
    std::string message;  // Parse: the YAML reader's message; NotFound/Validation: the text
    IoError io;           // FileRead only

    static ConfigError file_read(IoError io) { return {Kind::FileRead, {}, std::move(io)}; }
    static ConfigError parse(std::string m) { return {Kind::Parse, std::move(m), {}}; }
    static ConfigError not_found(std::string m) { return {Kind::NotFound, std::move(m), {}}; }
    static ConfigError validation(std::string m) { return {Kind::Validation, std::move(m), {}}; }

    std::string display() const;
    std::string debug() const;
    // Display text of the underlying error, if any (FileRead, Parse).
    std::optional<std::string> source() const;
};

// A failure of the shared HTTP client: its own text, its chain of causes (nearest first)
// and how it is classified.
struct HttpError {
    std::string message;
    std::vector<std::string> causes;
    bool connect = false;  // the connection could not be made
    bool timeout = false;  // a time limit expired
    bool body = false;     // it arose while sending or reading a body
    bool decode = false;   // it arose while decoding a response

    std::string display() const { return message; }
    std::string debug() const;
};

// "a → b → c": the error's text followed by each of its causes.
std::string error_chain(const HttpError& error);

enum class ErrorKind {
    Config,
    Http,
    Json,
    Llm,
    Intent,
    Image,
    Io,
    Timeout,
    InvalidRequest,
    Upstream,
    Routing,
    ToolExecution,
};

class Error {
public:
    // A kind that carries a message text (Json carries the reader's message).
    Error(ErrorKind kind, std::string message) : kind_(kind), payload_(std::move(message)) {}
    explicit Error(ConfigError e) : kind_(ErrorKind::Config), payload_(std::move(e)) {}
    explicit Error(HttpError e) : kind_(ErrorKind::Http), payload_(std::move(e)) {}
    explicit Error(IoError e) : kind_(ErrorKind::Io), payload_(std::move(e)) {}

    static Error upstream(std::string message) { return {ErrorKind::Upstream, std::move(message)}; }

    ErrorKind kind() const { return kind_; }
    int status() const;
    std::string_view code() const;
    std::string display() const;
    std::string debug() const;
    // Display texts of the causes beneath this error, nearest first.
    std::vector<std::string> causes() const;
    // The compact JSON error body: {"error":{"code":"…","message":"…"}}.
    std::string body() const;

private:
    ErrorKind kind_;
    std::variant<std::string, ConfigError, HttpError, IoError> payload_;
};

std::string error_chain(const Error& error);

}  // namespace talvorin
