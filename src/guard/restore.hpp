// Restoring secrets in replies: every placeholder this process minted is replaced by its
// secret, written with the escapes of where it stands — a JSON string, or a string of the JSON
// text inside one (tool-call arguments). In a stream a placeholder may be split across
// events: an event whose string ends with what may begin a placeholder is held until the
// next event says; an event that needs no change goes out byte for byte.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "guard/json_text.hpp"
#include "guard/vault.hpp"

namespace talvorin::guard {

// The body with its placeholders restored; none when it holds none to restore.
std::optional<std::string> restore_json(std::string_view body, const Secrets& secrets);

class SseRestorer {
public:
    explicit SseRestorer(std::shared_ptr<const Secrets> secrets) : secrets_(std::move(secrets)) {}
    // The bytes that may go out now.
    std::string feed(std::string_view chunk);
    // Whatever is still held, at the stream's end.
    std::string finish();
    std::size_t restored() const { return restored_; }

private:
    struct Channel {
        InnerJson inner;
        char last = ' ';  // the last decoded byte of the channel's strings
    };
    struct Partial {
        std::string path;
        std::string text;  // the placeholder's bytes so far
        int levels = 1;
        // Where each held event holds its piece of the placeholder.
        struct Piece {
            std::size_t event;
            std::size_t begin;
            std::size_t end;
        };
        std::vector<Piece> pieces;
    };
    void on_event(std::string event, std::string& out);
    bool continue_partial(std::string& event, std::string& out);
    void fresh(std::string event, std::string& out);
    void release(std::string& out);

    std::shared_ptr<const Secrets> secrets_;
    std::string pending_;
    std::vector<std::string> held_;
    std::optional<Partial> partial_;
    std::map<std::string, Channel, std::less<>> channels_;
    std::size_t restored_ = 0;
};

}  // namespace talvorin::guard
