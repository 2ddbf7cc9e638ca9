// The chat-completions request and its parts, with their JSON decoding and encoding.
#pragma once

#include <boost/json/value.hpp>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocols/protocol.hpp"

namespace talvorin {

// A run of bytes in a request body, by offset (the body may move).
struct ByteRange {
    std::size_t begin = 0;
    std::size_t end = 0;
    std::size_t size() const { return end - begin; }
    bool empty() const { return begin == end; }
};

// The roles the proxy acts on; any other role name is relayed as sent.
enum class MessageRole { System, User, Assistant, Tool, Other };
// "developer" (sent for reasoning models) counts as a system prompt.
MessageRole role_from_name(std::string_view name);

struct ContentPart {
    enum class Type { Text, Other };
    Type type = Type::Text;
    std::string text;  // Text
};

struct MessageContent {
    // Text when `is_parts` is false, otherwise the part list.
    bool is_parts = false;
    std::string text;
    std::vector<ContentPart> parts{};

    // The text parts joined with one line feed; other parts contribute nothing.
    std::string text_content() const;
    // Byte length of text_content without building it.
    std::size_t text_length() const;
    // Whether `keyword` occurs in text_content as a contiguous run of bytes.
    bool contains(std::string_view keyword) const;
};

// One element of the conversation (chat's and Messages' `messages`, Responses' `input`): what
// routing reads of it, and where its bytes are.
struct ChatMessage {
    MessageRole role = MessageRole::User;
    ByteRange element;  // the whole element as received
    ByteRange content;  // the value of "content"; empty when absent
    // Its cost in the cut: chat counts the content's text_content, the other protocols every
    // byte of the element (text, tool inputs, tool results).
    std::uint64_t text_length = 0;
    // The element carries words the user typed. Chat: any user message. Messages and
    // Responses: a user turn with a text block that is not wholly a `<system-reminder>`; such
    // a turn is a `User` only when it holds no tool result, so a cut never starts at one.
    bool user_text = false;
};

// What the request is, as routing rules ask: tools, tool traffic, media, thinking and turns,
// read in the reader's one pass.
struct RequestSignals {
    std::uint32_t tools_declared = 0;  // entries of `tools` (or `functions`)
    std::uint32_t tool_calls = 0;      // tool calls in the history (chat's `tool_calls`,
                                       // Messages' `tool_use`, Responses' `function_call`)
    std::uint32_t tool_results = 0;    // their results (`tool` messages, `tool_result`,
                                       // `function_call_output`)
    bool newest_tool_result = false;   // the newest element is a tool result
    bool media = false;                // an image, audio or file part
    bool thinking = false;             // thinking or reasoning blocks, items or parameters
    std::uint32_t user_turns = 0;      // turns carrying words the user typed
};

// A request as the proxy reads it. Only `model`, the conversation (each element's role and
// content), `stream` and `stream_options` are interpreted; everything else stays in `body`,
// which is relayed byte for byte unless routing must change the model or the messages.
struct ChatCompletionRequest {
    std::string body;  // the client's bytes
    Endpoint endpoint = Endpoint::Chat;
    std::string model;
    ByteRange model_value;
    ByteRange messages_value;
    std::vector<ChatMessage> messages;
    std::optional<bool> stream;
    bool has_stream_options = false;  // present and not null
    ByteRange stream_options_value;   // its value, `null` included; empty when absent
    std::size_t object_end = 0;       // offset of the closing brace of the request object
    // Bytes of a system prompt kept outside the conversation (Messages' `system`, Responses'
    // `instructions`).
    std::uint64_t system_bytes = 0;
    // Responses: the request continues a conversation the upstream holds
    // (`previous_response_id` or `conversation`).
    bool previous_response = false;
    ByteRange system_value;  // a system prompt kept outside the conversation, as written
    RequestSignals signals;

    // Input tokens as routing estimates them: every byte of the body (system prompt, tools,
    // tool arguments and results included) at four to a token.
    std::uint64_t input_tokens_estimate() const { return (body.size() + 3) / 4; }

    const EndpointInfo& endpoint_info() const { return talvorin::endpoint_info(endpoint); }
    const ProtocolSpec& protocol() const { return *endpoint_info().protocol; }

    std::string_view bytes(ByteRange r) const {
        return std::string_view(body).substr(r.begin, r.size());
    }
};

// What a relay changes in the client's body before sending it.
struct BodyEdits {
    std::optional<std::string_view> model;             // a new model name
    std::optional<std::vector<std::size_t>> messages;  // indices of the messages to keep
    bool request_usage = false;  // add {"include_usage":true} when no stream_options was sent
};

// The body to send: the client's bytes with the edits applied, every other member keeping
// its bytes and its place.
std::string edited_body(const ChatCompletionRequest& request, const BodyEdits& edits);
// The same, taking the request's body instead of copying it when only the usage request is
// to be added (the request is left without a body).
std::string take_edited_body(ChatCompletionRequest& request, const BodyEdits& edits);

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

}  // namespace talvorin
