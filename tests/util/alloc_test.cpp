// The allocation module's failure injection and live-block count.
#include <gtest/gtest.h>

#include "util/alloc.h"

namespace {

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

    bx::alloc_testing::fail_at(1, true);
    EXPECT_EQ(bx::mem_strdup("a"), nullptr);
    EXPECT_EQ(bx::mem_calloc(2, 2), nullptr);
    bx::alloc_testing::reset();
    EXPECT_EQ(bx::alloc_testing::live_blocks(), live);
}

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

TEST(AllocTest, CallocRefusesOverflow) {
    EXPECT_EQ(bx::mem_calloc(static_cast<size_t>(-1), 16), nullptr);
}

}  // namespace
