// The block cache behind operator new: a block handed out again must hold what its new
// owner asks for and must not overlap a block still in use, whichever size, thread or order
// it was freed in.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "alloc_cache.hpp"

namespace {

struct Block {
    unsigned char* data;
    std::size_t size;
    unsigned char fill;
};

Block make(std::size_t size, unsigned char fill) {
    auto* data = static_cast<unsigned char*>(::operator new(size));
    std::memset(data, fill, size);
    return {data, size, fill};
}

bool intact(const Block& b) {
    return std::all_of(b.data, b.data + b.size, [&](unsigned char c) { return c == b.fill; });
}

// Allocates, fills and frees blocks of every size around the cache's classes in a random
// order, and checks every live block still holds only its own fill.
void churn(std::uint32_t seed, std::vector<Block>& live, std::vector<Block>* handed_off) {
    std::mt19937 random(seed);
    std::uniform_int_distribution<std::size_t> size_of(0, 5000);
    for (int round = 0; round < 20000; ++round) {
        if (live.size() < 300 || random() % 2 == 0) {
            live.push_back(make(size_of(random), static_cast<unsigned char>(random())));
            continue;
        }
        std::size_t i = random() % live.size();
        ASSERT_TRUE(intact(live[i])) << "block of " << live[i].size << " bytes overwritten";
        if (handed_off && random() % 4 == 0) {
            handed_off->push_back(live[i]);  // freed by another thread
        } else {
            ::operator delete(live[i].data);
        }
        live[i] = live.back();
        live.pop_back();
    }
    for (const Block& b : live) ASSERT_TRUE(intact(b)) << "block of " << b.size << " bytes";
}

}  // namespace

TEST(AllocCache, ReusedBlocksNeverOverlapLiveOnes) {
    std::vector<Block> live;
    churn(1, live, nullptr);
    for (const Block& b : live) ::operator delete(b.data);
}

TEST(AllocCache, BlocksFreedOnAnotherThreadServeThatThread) {
    std::vector<Block> from_worker;
    std::vector<Block> worker_live;
    std::thread worker([&] { churn(2, worker_live, &from_worker); });
    worker.join();  // its cache is emptied as it ends
    for (const Block& b : worker_live) ::operator delete(b.data);

    std::vector<Block> live;
    for (const Block& b : from_worker) {
        ASSERT_TRUE(intact(b));
        ::operator delete(b.data);  // now cached here
    }
    churn(3, live, nullptr);
    for (const Block& b : live) ::operator delete(b.data);
}

// A drop empties this thread's cache now and another thread's at its next free; the blocks
// in use stay whole either way.
TEST(AllocCache, DropsLeaveLiveBlocksWhole) {
    std::vector<Block> live;
    churn(4, live, nullptr);
    talvorin::drop_cached_blocks();
    std::vector<Block> more;
    std::thread other([&] {
        churn(5, more, nullptr);
        talvorin::drop_cached_blocks();
        for (const Block& b : more) ::operator delete(b.data);
    });
    other.join();
    churn(6, live, nullptr);
    for (const Block& b : live) ::operator delete(b.data);
}

TEST(AllocCache, ZeroSizedAndArrayFormsAreDistinctBlocks) {
    std::vector<void*> zero;
    for (int i = 0; i < 100; ++i) zero.push_back(::operator new(0));
    std::sort(zero.begin(), zero.end());
    EXPECT_EQ(std::adjacent_find(zero.begin(), zero.end()), zero.end());
    for (void* p : zero) ::operator delete(p);

    auto numbers = std::make_unique<std::uint64_t[]>(1000);
    for (std::uint64_t i = 0; i < 1000; ++i) numbers[i] = i * i;
    auto other = std::make_unique<std::uint64_t[]>(1000);
    std::fill(other.get(), other.get() + 1000, 7);
    for (std::uint64_t i = 0; i < 1000; ++i) ASSERT_EQ(numbers[i], i * i);
}
