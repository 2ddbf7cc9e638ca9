// The per-thread block cache in front of malloc (alloc_cache.cpp, linked into the proxy).
#pragma once

namespace talvorin {

// Hands the calling thread's cached blocks back to malloc, and has every other thread do the
// same at its next free: before the heap is trimmed. Does nothing where the cache is not built
// in (sanitizer builds, the test servers).
void drop_cached_blocks() noexcept;

}  // namespace talvorin
