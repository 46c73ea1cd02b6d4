// The allocation module's failure injection and live-block count.
#include <gtest/gtest.h>

#include <cstring>

#include "util/alloc.h"

namespace {

// fail_at(2) fails the second attempt only. The first and third succeed, so two blocks become
// live.
TEST(AllocTest, FailsOnlyTheNthAttemptUnlessPersistent) {
    long live = bx::alloc_testing::live_blocks();
    bx::alloc_testing::fail_at(2);
    void* first = bx::mem_alloc(8);
    void* second = bx::mem_alloc(8);
    void* third = bx::mem_alloc(8);
    EXPECT_NE(first, nullptr);
    EXPECT_EQ(second, nullptr);
    EXPECT_NE(third, nullptr);
    EXPECT_TRUE(bx::alloc_testing::failure_injected());
    EXPECT_EQ(bx::alloc_testing::live_blocks(), live + 2);
    bx::mem_free(first);
    bx::mem_free(third);

    // With the second argument true, every attempt from the first one on fails. This includes
    // strdup and calloc, not just mem_alloc. reset ends that state.
    bx::alloc_testing::fail_at(1, true);
    EXPECT_EQ(bx::mem_strdup("a"), nullptr);
    EXPECT_EQ(bx::mem_calloc(2, 2), nullptr);
    bx::alloc_testing::reset();
    EXPECT_EQ(bx::alloc_testing::live_blocks(), live);
}

// A failed realloc returns nullptr and leaves the original block allocated with its contents.
TEST(AllocTest, ReallocFailureKeepsTheBlock) {
    char* block = static_cast<char*>(bx::mem_alloc(4));
    ASSERT_NE(block, nullptr);
    block[0] = 'k';
    bx::alloc_testing::fail_at(1);
    EXPECT_EQ(bx::mem_realloc(block, 1 << 20), nullptr);
    EXPECT_EQ(block[0], 'k');
    bx::alloc_testing::reset();
    bx::mem_free(block);
}

// (size_t)-1 times 16 wraps around, so calloc must refuse rather than hand back a small block.
TEST(AllocTest, CallocRefusesOverflow) {
    EXPECT_EQ(bx::mem_calloc(static_cast<size_t>(-1), 16), nullptr);
}

// Large blocks below and from the size that maps them: every byte usable,
// zero-filled when asked, counted as one attempt and one live block, and
// moved across the threshold both ways with their contents.
TEST(AllocTest, LargeBlocksOfEverySizeAreCountedAndKeepTheirContents) {
    const size_t min = bx::large_block_min;
    // Sizes just below, at and above large_block_min, so every block crosses the threshold in both
    // directions in the inner loop.
    const size_t sizes[] = {0, 1, 4096, min - 1, min, min + 1, 3 * min + 12345};
    const long live = bx::alloc_testing::live_blocks();
    for (size_t size : sizes) {
        bx::alloc_testing::reset();
        auto* zeroed = static_cast<unsigned char*>(bx::mem_calloc_large(size));
        auto* block = static_cast<unsigned char*>(bx::mem_alloc_large(size));
        ASSERT_NE(zeroed, nullptr) << size;
        ASSERT_NE(block, nullptr) << size;
        // After reset, attempts() counts from zero: each large allocation counts as exactly one
        // attempt.
        EXPECT_EQ(bx::alloc_testing::attempts(), 2) << size;
        EXPECT_EQ(bx::alloc_testing::live_blocks(), live + 2) << size;
        for (size_t at = 0; at < size; ++at) ASSERT_EQ(zeroed[at], 0) << size << " at " << at;
        for (size_t at = 0; at < size; ++at) block[at] = static_cast<unsigned char>(at * 7);
        for (size_t moved_size : sizes) {
            auto* moved = static_cast<unsigned char*>(bx::mem_alloc_large(size));
            ASSERT_NE(moved, nullptr);
            std::memcpy(moved, block, size);
            // A realloc replaces its block without adding a live one, which is why the count is
            // unchanged after the inner loop.
            moved = static_cast<unsigned char*>(bx::mem_realloc_large(moved, size, moved_size));
            ASSERT_NE(moved, nullptr) << size << " to " << moved_size;
            // Only the smaller of the old and new sizes must survive the move.
            const size_t kept = size < moved_size ? size : moved_size;
            ASSERT_EQ(std::memcmp(moved, block, kept), 0) << size << " to " << moved_size;
            if (moved_size > 0) moved[moved_size - 1] = 1;  // the whole new size is writable
            bx::mem_free_large(moved, moved_size);
        }
        EXPECT_EQ(bx::alloc_testing::live_blocks(), live + 2) << size;
        bx::mem_free_large(zeroed, size);
        bx::mem_free_large(block, size);
        EXPECT_EQ(bx::alloc_testing::live_blocks(), live) << size;
    }
    // Freeing nullptr does nothing. A realloc from nullptr to size 0 still returns a block that
    // must be freed.
    bx::mem_free_large(nullptr, bx::large_block_min);
    void* from_null = bx::mem_realloc_large(nullptr, 0, 0);
    EXPECT_NE(from_null, nullptr);
    bx::mem_free_large(from_null, 0);
    bx::alloc_testing::reset();
}

TEST(AllocTest, LargeBlockFailuresLeaveTheBlockInPlace) {
    const long live = bx::alloc_testing::live_blocks();
    // 64 lies below the threshold and large_block_min * 2 lies above it.
    for (size_t size : {size_t{64}, bx::large_block_min * 2}) {
        // fail_at is one-shot here, so it is re-armed before each call that must fail.
        bx::alloc_testing::fail_at(1);
        EXPECT_EQ(bx::mem_alloc_large(size), nullptr) << size;
        bx::alloc_testing::fail_at(1);
        EXPECT_EQ(bx::mem_calloc_large(size), nullptr) << size;
        bx::alloc_testing::reset();
        auto* block = static_cast<char*>(bx::mem_alloc_large(size));
        ASSERT_NE(block, nullptr);
        block[0] = 'k';
        block[size - 1] = 'e';
        // Growth below and past the threshold, and a shrink to 16. The first and last bytes must
        // survive each failed realloc.
        for (size_t grown : {size * 2, bx::large_block_min * 3, size_t{16}}) {
            bx::alloc_testing::fail_at(1);
            EXPECT_EQ(bx::mem_realloc_large(block, size, grown), nullptr) << size << " to " << grown;
            EXPECT_EQ(block[0], 'k');
            EXPECT_EQ(block[size - 1], 'e');
        }
        bx::alloc_testing::reset();
        bx::mem_free_large(block, size);
    }
    EXPECT_EQ(bx::alloc_testing::live_blocks(), live);
}

}  // namespace
