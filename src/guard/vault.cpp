// The placeholder vault. The hash is keyed with a random key per process, so a placeholder
// says nothing about its secret to whoever reads it remotely; eight hex digits keep it short,
// and a collision with a different secret takes the next salt.
#include "guard/vault.hpp"

#include <fmt/format.h>
#include <sys/random.h>
#include <chrono>
#include <cstring>

namespace talvorin::guard {

namespace {

constexpr std::uint64_t rotl(std::uint64_t x, int b) {
    return (x << b) | (x >> (64 - b));
}

bool upper_hex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
}

}  // namespace

// Whole eight-byte words go in first, two rounds each; what is left shares a last word with the
// length, and four closing rounds mix the state. With 11 bytes, one word passes through the loop,
// bytes 8 to 10 fill the low 24 bits of `last` and 0x0b its top byte. The length keeps data apart
// that differs only in trailing zero bytes.
std::uint64_t siphash(std::uint64_t k0, std::uint64_t k1, std::string_view data) {
    std::uint64_t v0 = 0x736f6d6570736575ULL ^ k0, v1 = 0x646f72616e646f6dULL ^ k1;
    std::uint64_t v2 = 0x6c7967656e657261ULL ^ k0, v3 = 0x7465646279746573ULL ^ k1;
    auto round = [&] {
        v0 += v1;
        v1 = rotl(v1, 13) ^ v0;
        v0 = rotl(v0, 32);
        v2 += v3;
        v3 = rotl(v3, 16) ^ v2;
        v0 += v3;
        v3 = rotl(v3, 21) ^ v0;
        v2 += v1;
        v1 = rotl(v1, 17) ^ v2;
        v2 = rotl(v2, 32);
    };
    std::size_t n = data.size();
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        std::uint64_t m = 0;
        std::memcpy(&m, data.data() + i, 8);
        v3 ^= m;
        round();
        round();
        v0 ^= m;
    }
    std::uint64_t last = static_cast<std::uint64_t>(n & 0xff) << 56;
    for (std::size_t k = 0; i + k < n; ++k) {
        last |= static_cast<std::uint64_t>(static_cast<unsigned char>(data[i + k])) << (8 * k);
    }
    v3 ^= last;
    round();
    round();
    v0 ^= last;
    v2 ^= 0xff;
    for (int r = 0; r < 4; ++r) round();
    return v0 ^ v1 ^ v2 ^ v3;
}

// Looks at the first 24 characters only (16 of prefix, 8 digits); whatever follows them, even more
// hex digits, does not matter.
bool starts_with_placeholder(std::string_view text) {
    if (text.size() < kPlaceholderSize || !text.starts_with(kPlaceholderPrefix)) return false;
    for (std::size_t i = kPlaceholderPrefix.size(); i < kPlaceholderSize; ++i) {
        if (!upper_hex(text[i])) return false;
    }
    return true;
}

// True for text that more characters could still complete: "TAL" and "TALVORIN_SECRET_4F" pass,
// "TALVORIN_SECRET_4f" does not. A whole placeholder is too long to count here.
bool placeholder_prefix(std::string_view text) {
    if (text.empty() || text.size() >= kPlaceholderSize) return false;
    std::size_t fixed = std::min(text.size(), kPlaceholderPrefix.size());
    if (text.substr(0, fixed) != kPlaceholderPrefix.substr(0, fixed)) return false;
    for (std::size_t i = fixed; i < text.size(); ++i) {
        if (!upper_hex(text[i])) return false;
    }
    return true;
}

Vault::Vault(std::uint64_t key0, std::uint64_t key1, std::size_t max_entries, std::size_t max_bytes)
    : key0_(key0), key1_(key1), max_entries_(max_entries), max_bytes_(max_bytes) {}

Vault& Vault::process() {
    static Vault vault = [] {
        std::uint64_t key[2] = {0, 0};
        // getrandom blocks only before the kernel's pool is ready, long before a proxy starts.
        if (getrandom(key, sizeof key, 0) != sizeof key) {
            key[0] = static_cast<std::uint64_t>(
                std::chrono::steady_clock::now().time_since_epoch().count());
            key[1] = reinterpret_cast<std::uintptr_t>(&key);
        }
        // The mutex makes a Vault neither copyable nor movable; returning a temporary builds it
        // directly in the static, which a named local could not do.
        return Vault(key[0], key[1]);
    }();
    return vault;
}

// The top half of the hash becomes eight zero-padded upper-case digits, the form
// starts_with_placeholder accepts. The salt alters the key, not the secret.
std::string Vault::mint(std::string_view secret, std::uint64_t salt) const {
    std::uint64_t h = siphash(key0_ ^ salt, key1_, secret);
    return fmt::format("{}{:08X}", kPlaceholderPrefix, static_cast<std::uint32_t>(h >> 32));
}

std::string Vault::placeholder(std::string_view secret) {
    std::lock_guard lock(mutex_);
    // Salts are tried from 0 in the same order each time, so a secret still held is met again. If
    // another secret already holds the salt 0 placeholder, this one goes on to salt 1.
    for (std::uint64_t salt = 0;; ++salt) {
        std::string p = mint(secret, salt);
        auto it = by_placeholder_.find(p);
        if (it == by_placeholder_.end()) {
            order_.push_front(p);
            bytes_ += p.size() + secret.size();
            // The entry keeps its list position; std::list iterators survive insertions and
            // splices, so moving an entry to the front needs no update here.
            by_placeholder_.emplace(p, Entry{std::string(secret), order_.begin()});
            evict_locked();
            return p;
        }
        if (it->second.secret == secret) {
            order_.splice(order_.begin(), order_, it->second.order);
            return p;
        }
    }
}

std::optional<std::string> Vault::secret(std::string_view placeholder) {
    std::lock_guard lock(mutex_);
    auto it = by_placeholder_.find(std::string(placeholder));
    if (it == by_placeholder_.end()) return std::nullopt;
    order_.splice(order_.begin(), order_, it->second.order);
    // The copy is made while the lock is held, so a later eviction cannot touch what the caller
    // got.
    return it->second.secret;
}

std::size_t Vault::size() const {
    std::lock_guard lock(mutex_);
    return by_placeholder_.size();
}

// The caller must hold mutex_. A single secret larger than max_bytes_ pushes out all the others
// and stays until a new one is added.
void Vault::evict_locked() {
    // The entry just added is never the one to go.
    while (order_.size() > 1 && (order_.size() > max_entries_ || bytes_ > max_bytes_)) {
        auto it = by_placeholder_.find(order_.back());
        // Takes off the same sum that placeholder() added, and has to do so before the erase
        // destroys both strings.
        bytes_ -= it->first.size() + it->second.secret.size();
        by_placeholder_.erase(it);
        order_.pop_back();
    }
}

}  // namespace talvorin::guard
