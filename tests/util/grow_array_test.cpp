// grow_array: capacities from empty and from a given capacity, zeroed new
// records, preserved old records, and exhausted memory.
#include <gtest/gtest.h>

#include <cstdint>

#include "util/alloc.h"
#include "util/grow_array.h"

namespace {

// 32 bytes per record, so the zero check below covers 16 * 32 bytes.
struct record {
    int64_t a;
    char text[24];
};

// The first growth gives 16, and after that the capacity doubles until it reaches the need. A
// capacity that already suffices is unchanged, as in 32 for a need of 20. For 0 needing 100: 16,
// 32, 64, 128.
TEST(GrowArrayTest, CapacityRule) {
    struct grow_case {
        int32_t start;
        int32_t needed;
        int32_t expected;
    };
    const grow_case cases[] = {
        {0, 1, 16},    {0, 16, 16},   {0, 17, 32},   {0, 100, 128},
        {16, 17, 32},  {16, 100, 128}, {32, 20, 32}, {16, 16, 16},
    };
    for (const grow_case& c : cases) {
        record* array = nullptr;
        int32_t capacity = 0;
        // Primes the array to the starting capacity before the growth under test.
        if (c.start > 0) ASSERT_EQ(bx::grow_array(array, capacity, c.start), 1);
        ASSERT_EQ(capacity, c.start == 0 ? 0 : c.start);
        EXPECT_EQ(bx::grow_array(array, capacity, c.needed), 1);
        EXPECT_EQ(capacity, c.expected) << "from " << c.start << " needing " << c.needed;
        bx::mem_free(array);
    }
}

TEST(GrowArrayTest, NewRecordsAreZeroAndOldOnesKept) {
    record* array = nullptr;
    int32_t capacity = 0;
    // A need of 3 still gives capacity 16, so indices 0 to 15 can be written.
    ASSERT_EQ(bx::grow_array(array, capacity, 3), 1);
    for (int i = 0; i < 16; ++i) array[i].a = i + 1;
    ASSERT_EQ(bx::grow_array(array, capacity, 17), 1);
    for (int i = 0; i < 16; ++i) EXPECT_EQ(array[i].a, i + 1);
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(array + 16);
    // Growth to 17 doubles to 32, and the 16 records added are zero in every byte.
    for (size_t i = 0; i < 16 * sizeof(record); ++i) ASSERT_EQ(bytes[i], 0) << "byte " << i;
    bx::mem_free(array);
}

TEST(GrowArrayTest, UnzeroedGrowthKeepsOldRecordsAndTheCapacityRule) {
    record* array = nullptr;
    int32_t capacity = 0;
    // false skips zeroing, so the new records' contents are not checked, only the capacity rule
    // and the old records.
    ASSERT_EQ(bx::grow_array(array, capacity, 3, false), 1);
    EXPECT_EQ(capacity, 16);
    for (int i = 0; i < 16; ++i) array[i].a = i + 1;
    ASSERT_EQ(bx::grow_array(array, capacity, 17, false), 1);
    EXPECT_EQ(capacity, 32);
    for (int i = 0; i < 16; ++i) EXPECT_EQ(array[i].a, i + 1);
    bx::mem_free(array);
}

TEST(GrowArrayTest, FailureLeavesArrayAsItWas) {
    record* array = nullptr;
    int32_t capacity = 0;
    bx::alloc_testing::fail_at(1);
    // On failure grow_array returns 0 and leaves both the pointer and the capacity untouched.
    EXPECT_EQ(bx::grow_array(array, capacity, 1), 0);
    EXPECT_EQ(array, nullptr);
    EXPECT_EQ(capacity, 0);

    bx::alloc_testing::reset();
    ASSERT_EQ(bx::grow_array(array, capacity, 16), 1);
    array[15].a = 42;
    record* before = array;
    bx::alloc_testing::fail_at(1);
    EXPECT_EQ(bx::grow_array(array, capacity, 17), 0);
    EXPECT_EQ(array, before);
    EXPECT_EQ(capacity, 16);
    EXPECT_EQ(array[15].a, 42);
    bx::alloc_testing::reset();
    bx::mem_free(array);
}

// The array in large blocks follows the same rule and keeps its records as
// it grows past the size that maps it; a failed growth leaves it as it was.
TEST(GrowArrayTest, LargeArrayKeepsItsRecordsAcrossTheMappedSize) {
    const long live = bx::alloc_testing::live_blocks();
    record* array = nullptr;
    int32_t capacity = 0;
    // Enough records to reach three times large_block_min in bytes, grown one record at a time
    // across the threshold.
    const int32_t needed = static_cast<int32_t>(3 * bx::large_block_min / sizeof(record));
    for (int32_t i = 0; i < needed; ++i) {
        ASSERT_EQ(bx::grow_large_array(array, capacity, i + 1), 1) << i;
        array[i].a = i;
    }
    // The capacity expected from the rule: 16 doubled until it covers needed.
    int64_t expected = 16;
    while (expected < needed) expected *= 2;
    EXPECT_EQ(capacity, expected);
    for (int32_t i = 0; i < needed; ++i) ASSERT_EQ(array[i].a, i) << i;
    record* before = array;
    bx::alloc_testing::fail_at(1);
    EXPECT_EQ(bx::grow_large_array(array, capacity, capacity + 1), 0);
    EXPECT_EQ(array, before);
    EXPECT_EQ(capacity, expected);
    bx::alloc_testing::reset();
    EXPECT_EQ(array[needed - 1].a, needed - 1);
    // mem_free_large takes the block's size in bytes, which is the capacity times the record size.
    bx::mem_free_large(array, sizeof(record) * static_cast<size_t>(capacity));
    EXPECT_EQ(bx::alloc_testing::live_blocks(), live);
}

TEST(GrowArrayTest, HugeNeedIsRefusedWithoutOverflow) {
    record* array = nullptr;
    int32_t capacity = 0;
    // Doubling toward INT32_MAX would overflow int32_t, so the call returns 0 and leaves the
    // capacity at 0.
    EXPECT_EQ(bx::grow_array(array, capacity, INT32_MAX), 0);
    EXPECT_EQ(capacity, 0);
}

}  // namespace
