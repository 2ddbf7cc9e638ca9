// Reading a client's request by its protocol's rules: one pass over its bytes that decodes
// only what routing acts on and records where the rest lies.
#pragma once

#include <expected>
#include <string>

#include "types.hpp"

namespace talvorin {

// A decoding failure: the JSON was malformed (`syntax`) or did not fit the type.
struct DecodeError {
    bool syntax = false;
    std::string message;  // location, message and position
};

// Reads a request sent to `endpoint` by its protocol's reader rules: chat's strictly, the
// other protocols' leniently (see `ChatMessage`).
std::expected<ChatCompletionRequest, DecodeError> decode_request(
    std::string body, Endpoint endpoint = Endpoint::Chat);
// The content of one message, read leniently: a string, or a list whose `text` parts carry
// its text; null, absent or anything else reads as empty text. For Messages and Responses
// only the words the user typed count (text and input_text blocks, reminders left out).
MessageContent content_of(const ChatCompletionRequest& request, const ChatMessage& message);

}  // namespace talvorin
