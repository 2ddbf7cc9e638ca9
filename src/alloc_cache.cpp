// A per-thread cache in front of malloc for the small blocks a request allocates and frees
// again before it ends (header strings, vectors, parser state, coroutine frames).
//
// glibc's own thread cache spends about 140 instructions on a malloc/free pair, and blocks
// over 1 KiB (most coroutine frames) miss it altogether. Here a freed block of up to 4 KiB
// goes on a list of its size class, 16 bytes wide, and the next allocation of that class takes
// it back: a few instructions each way. The cache holds at most kThreadBytes per thread, so
// whatever a burst frees beyond that goes straight back to malloc, and a thread's cache is
// emptied when the thread ends.
//
// Sanitizer builds keep the library's allocator: a cache would hide a use after free from
// them.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)

#include "alloc_cache.hpp"

#include <malloc.h>

#include <atomic>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace {

constexpr std::size_t kGrain = 16;
constexpr std::size_t kLargest = 4096;  // bigger blocks go to malloc and back
constexpr std::size_t kClasses = (kLargest + 8 + kGrain - 1) / kGrain + 1;
constexpr std::size_t kThreadBytes = std::size_t{1} << 20;
constexpr std::uint16_t kPerClass = 256;

struct FreeBlock {
    FreeBlock* next;
};

enum class CacheState : std::uint8_t { Fresh, Open, Closed };

// Trivially destructible, so that reaching it costs no guard: a separate object empties it
// when the thread ends.
struct ThreadCache {
    std::array<FreeBlock*, kClasses> lists;
    std::array<std::uint16_t, kClasses> counts;
    std::size_t bytes;
    std::uint32_t epoch;  // the drop last obeyed
    CacheState state;
};

// Bumped by each drop: a thread whose cache predates it empties the cache at its next free.
std::atomic<std::uint32_t> drop_epoch{0};

constinit thread_local ThreadCache cache{};

void drain(ThreadCache& c) {
    for (std::size_t i = 0; i < kClasses; ++i) {
        while (FreeBlock* b = c.lists[i]) {
            c.lists[i] = b->next;
            std::free(b);
        }
        c.counts[i] = 0;
    }
    c.bytes = 0;
}

struct Drainer {
    Drainer() = default;
    Drainer(const Drainer&) = delete;
    Drainer& operator=(const Drainer&) = delete;
    Drainer(Drainer&&) = delete;
    Drainer& operator=(Drainer&&) = delete;
    ~Drainer() {
        drain(cache);
        cache.state = CacheState::Closed;  // what is freed later on this thread goes to malloc
    }
};

// The first block a thread caches registers the drainer for its exit.
bool open_cache() {
    if (cache.state == CacheState::Closed) return false;
    static thread_local Drainer drainer;
    (void)drainer;
    cache.state = CacheState::Open;
    return true;
}

// A class is a malloc chunk size, 16 bytes apart: class c holds blocks of chunk 16c, whose
// usable bytes are 16c - 8. Asking malloc for exactly that wastes nothing against asking it
// for the caller's size.
constexpr std::size_t class_of_request(std::size_t size) {
    return (size + 8 + kGrain - 1) / kGrain;
}
constexpr std::size_t usable_of_class(std::size_t cls) {
    return cls * kGrain - 8;
}

void* allocate(std::size_t size) {
    if (size <= kLargest) {
        const std::size_t cls = class_of_request(size);
        if (FreeBlock* b = cache.lists[cls]) {
            cache.lists[cls] = b->next;
            --cache.counts[cls];
            cache.bytes -= cls * kGrain;
            return b;
        }
        size = usable_of_class(cls);
    }
    for (;;) {
        if (void* p = std::malloc(size)) return p;
        std::new_handler handler = std::get_new_handler();
        if (!handler) throw std::bad_alloc();
        handler();
    }
}

void release(void* p) noexcept {
    if (!p) return;
    if (const auto epoch = drop_epoch.load(std::memory_order_relaxed); cache.epoch != epoch) {
        drain(cache);
        cache.epoch = epoch;
    }
    // The class is read from the block itself, so a block always lands in a class no larger
    // than what it holds, whatever size its caller believes it has.
    const std::size_t cls = (malloc_usable_size(p) + 8) / kGrain;
    if (cls > 0 && cls < kClasses && cache.counts[cls] < kPerClass &&
        cache.bytes + cls * kGrain <= kThreadBytes &&
        (cache.state == CacheState::Open || open_cache())) {
        auto* b = static_cast<FreeBlock*>(p);
        b->next = cache.lists[cls];
        cache.lists[cls] = b;
        ++cache.counts[cls];
        cache.bytes += cls * kGrain;
        return;
    }
    std::free(p);
}

}  // namespace

// Cached blocks pin the pages they lie on, which trimming the heap cannot then give back.
void talvorin::drop_cached_blocks() noexcept {
    cache.epoch = drop_epoch.fetch_add(1, std::memory_order_relaxed) + 1;
    drain(cache);
}

// The replaceable allocation functions; the nothrow and array forms of the library call
// these.
void* operator new(std::size_t size) {
    return allocate(size);
}
void* operator new[](std::size_t size) {
    return allocate(size);
}
void operator delete(void* p) noexcept {
    release(p);
}
void operator delete[](void* p) noexcept {
    release(p);
}
void operator delete(void* p, std::size_t) noexcept {
    release(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    release(p);
}

#endif
