/*
 * Maps protocols to their names and URL paths, and endpoints to protocols. One constant table
 * holds a name and a path for each protocol; lookup by protocol, search by name and speaks all
 * draw on it. An endpoint reaches the table by being turned into its protocol first.
 */
#include "protocol.hpp"

#include <algorithm>
#include <array>

namespace talvorin {

namespace {

struct Entry {
    Protocol protocol;
    std::string_view name;
    std::string_view path;
};

// Rows must keep the order of the Protocol enumerators, because entry uses the enum's value as the
// index: Responses has the value 2 and must be the third row.
constexpr std::array<Entry, 5> kProtocols{{
    {Protocol::Chat, "chat", "/chat/completions"},
    {Protocol::Messages, "messages", "/messages"},
    {Protocol::Responses, "responses", "/responses"},
    {Protocol::Completions, "completions", "/completions"},
    {Protocol::Embeddings, "embeddings", "/embeddings"},
}};

const Entry& entry(Protocol p) {
    return kProtocols[static_cast<std::size_t>(p)];
}

}  // namespace

std::string_view protocol_name(Protocol p) {
    return entry(p).name;
}

std::string_view protocol_path(Protocol p) {
    return entry(p).path;
}

std::optional<Protocol> protocol_from_name(std::string_view name) {
    for (const auto& e : kProtocols) {
        if (e.name == name) return e.protocol;
    }
    return std::nullopt;
}

bool speaks(const std::vector<std::string>& protocols, Protocol p) {
    return std::find(protocols.begin(), protocols.end(), protocol_name(p)) != protocols.end();
}

bool io_usage_names(Protocol p) {
    return p == Protocol::Messages || p == Protocol::Responses;
}

Protocol protocol_of(Endpoint e) {
    switch (e) {
        case Endpoint::Chat: return Protocol::Chat;
        case Endpoint::Messages:
        case Endpoint::CountTokens: return Protocol::Messages;
        case Endpoint::Responses: return Protocol::Responses;
        case Endpoint::Completions: return Protocol::Completions;
        case Endpoint::Embeddings: return Protocol::Embeddings;
    }
    return Protocol::Chat;
}

std::string_view endpoint_path(Endpoint e) {
    // CountTokens shares the Messages protocol, so it must be caught before the table lookup,
    // which would yield plain "/messages".
    if (e == Endpoint::CountTokens) return "/messages/count_tokens";
    return protocol_path(protocol_of(e));
}

bool classified(Endpoint e) {
    return e == Endpoint::Chat || e == Endpoint::Messages || e == Endpoint::Responses;
}

}  // namespace talvorin
