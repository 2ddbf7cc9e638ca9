// The placeholders this process mints for secrets it keeps back, and the way back from a
// placeholder to its secret. A placeholder is a keyed hash of the secret, so the same secret
// gets the same placeholder for the life of the process (the remote's prompt cache sees the
// same bytes on every turn), and it is made of characters a model copies as they are. The
// map lives in memory only and is bounded; the least recently used entries go first.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace talvorin::guard {

inline constexpr std::string_view kPlaceholderPrefix = "TALVORIN_SECRET_";
inline constexpr std::size_t kPlaceholderDigits = 8;
inline constexpr std::size_t kPlaceholderSize = kPlaceholderPrefix.size() + kPlaceholderDigits;

// Whether `text` starts with a whole placeholder (prefix and eight upper-case hex digits).
bool starts_with_placeholder(std::string_view text);
// Whether `text` is a proper, non-empty beginning of some placeholder.
bool placeholder_prefix(std::string_view text);

class Vault {
public:
    // `key` seeds the keyed hash; the process's vault takes a random one.
    explicit Vault(std::uint64_t key0, std::uint64_t key1, std::size_t max_entries = 4096,
                   std::size_t max_bytes = 4 * 1024 * 1024);
    // The process's own vault.
    static Vault& process();

    // The placeholder of `secret`, remembered for restoring.
    std::string placeholder(std::string_view secret);
    // The secret of a placeholder this vault minted and still holds.
    std::optional<std::string> secret(std::string_view placeholder);
    std::size_t size() const;

private:
    struct Entry {
        std::string secret;
        std::list<std::string>::iterator order;
    };
    std::string mint(std::string_view secret, std::uint64_t salt) const;
    void evict_locked();

    std::uint64_t key0_;
    std::uint64_t key1_;
    std::size_t max_entries_;
    std::size_t max_bytes_;
    mutable std::mutex mutex_;
    std::unordered_map<std::string, Entry> by_placeholder_;
    std::list<std::string> order_;  // most recently used first
    std::size_t bytes_ = 0;
};

// The placeholders a reply may have restored, with their secrets: those minted for the
// secrets of its own request. A placeholder of another conversation is left as it is, so a
// model cannot have a secret it was never shown written into a tool call.
using Secrets = std::map<std::string, std::string, std::less<>>;

// SipHash-2-4 of `data` under the 128-bit key (k0, k1).
std::uint64_t siphash(std::uint64_t k0, std::uint64_t k1, std::string_view data);

}  // namespace talvorin::guard
