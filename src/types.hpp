// The chat-completions request and its parts, with their JSON decoding and encoding.
#pragma once

#include <boost/json/value.hpp>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

namespace talvorin {

// Keys a request or message does not name, forwarded as received (the later of two wins).
using ExtraMap = std::unordered_map<std::string, boost::json::value>;

enum class MessageRole { System, User, Assistant, Tool };
std::string_view role_name(MessageRole role);

struct ImageUrl {
    std::string url;
    std::optional<std::string> detail;
};

struct ContentPart {
    enum class Type { Text, ImageUrl };
    Type type = Type::Text;
    std::string text;      // Text
    ImageUrl image_url;    // ImageUrl
};

struct MessageContent {
    // Text when `is_parts` is false, otherwise the part list.
    bool is_parts = false;
    std::string text;
    std::vector<ContentPart> parts;

    static MessageContent from_text(std::string t) { return {false, std::move(t), {}}; }

    // The text parts joined with one line feed; images contribute nothing.
    std::string text_content() const;
    // Byte length of text_content without building it.
    std::size_t text_length() const;
    // Whether `keyword` occurs in text_content as a contiguous run of bytes.
    bool contains(std::string_view keyword) const;
};

struct ToolCallFunction {
    std::string name;
    std::string arguments;
};

struct ToolCall {
    std::string id;
    std::string type;
    ToolCallFunction function;
};

struct ChatMessage {
    MessageRole role = MessageRole::User;
    MessageContent content;
    std::optional<std::string> name;
    std::optional<std::string> tool_call_id;
    std::optional<std::vector<ToolCall>> tool_calls;
    ExtraMap extra;
};

struct ToolFunction {
    std::string name;
    std::string description;
    boost::json::value parameters;
};

struct Tool {
    std::string type;
    ToolFunction function;
};

struct ToolChoiceFunction {
    std::string name;
};

struct ToolChoiceObject {
    std::string type;
    ToolChoiceFunction function;
};

using ToolChoice = std::variant<std::string, ToolChoiceObject>;

struct StreamOptions {
    bool include_usage = false;
};

struct ChatCompletionRequest {
    std::string model;
    std::vector<ChatMessage> messages;
    std::optional<float> temperature;
    std::optional<float> top_p;
    std::optional<std::uint32_t> max_tokens;
    std::optional<bool> stream;
    std::optional<StreamOptions> stream_options;
    std::optional<std::vector<Tool>> tools;
    std::optional<ToolChoice> tool_choice;
    std::optional<std::vector<std::string>> stop;
    ExtraMap extra;
};

// A decoding failure: the JSON was malformed (`syntax`) or did not fit the type.
struct DecodeError {
    bool syntax = false;
    std::string message;  // location, message and position
};

std::expected<ChatCompletionRequest, DecodeError> decode_request(std::string_view json);
// One content part on its own (inside a request a bad part fails the whole content).
std::expected<ContentPart, DecodeError> decode_content_part(std::string_view json);
std::string encode(const ChatCompletionRequest& request);
void encode_to(std::string& out, const ChatCompletionRequest& request);
void encode_to(std::string& out, const ChatMessage& message);

// Records of the protocol that the proxy declares but never builds, reads or sends.
struct Usage {
    std::uint64_t prompt_tokens = 0;
    std::uint64_t completion_tokens = 0;
    std::uint64_t total_tokens = 0;
};
struct ChatCompletionChoice {
    std::uint32_t index = 0;
    std::optional<ChatMessage> message;
    std::optional<std::string> finish_reason;
};
struct ChatCompletionResponse {
    std::string id;
    std::string object;
    std::uint64_t created = 0;
    std::string model;
    std::vector<ChatCompletionChoice> choices;
    std::optional<Usage> usage;
};
enum class Route { Local, Remote, Hybrid };
enum class ImageTransmission { Skip, OcrText, Caption, Original };
struct ImageInput {
    std::string path;
    std::optional<std::string> data;
};
struct ImageProcessingResult {
    ImageTransmission transmission = ImageTransmission::Skip;
    std::optional<std::string> text;
    std::uint64_t original_bytes = 0;
    std::uint64_t processed_bytes = 0;
};
struct LocalCommand {
    std::string command;
    std::vector<std::string> args;
};
struct ProcessRequest {
    std::string content;
    std::vector<ImageInput> images;
};
struct ContextItem {
    std::string kind;
    std::string content;
};
struct TokenSavings {
    std::uint64_t original_tokens = 0;
    std::uint64_t processed_tokens = 0;
};
struct ProcessResponse {
    std::string content;
    Route route = Route::Remote;
    std::optional<TokenSavings> savings;
};
struct PipelineResult {
    Route route = Route::Remote;
    std::vector<ContextItem> context;
    std::optional<LocalCommand> command;
};
struct TalvorinError {
    std::string code;
    std::string message;
};

// Generic decoding of the records above from a JSON value (unknown keys dropped).
std::expected<Usage, std::string> decode_usage(const boost::json::value& v);

}  // namespace talvorin
