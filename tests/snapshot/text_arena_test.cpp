// text_arena: copies survive later copies, large texts, pointer arrays,
// exhausted memory, and release of every block.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "snapshot/text_arena.h"
#include "util/alloc.h"

namespace {

// Each test gets a fresh arena, and TearDown checks that the process holds as many live blocks as
// when the fixture was built.
class TextArenaTest : public ::testing::Test {
protected:
    void TearDown() override {
        bx::release_text_arena(arena_);
        bx::alloc_testing::reset();
        // Spare blocks the arena keeps are counted too, so a spare left after release_text_arena
        // shows up here as a leak.
        EXPECT_EQ(bx::alloc_testing::live_blocks(), live_at_start_);
    }
    // Read when the fixture is constructed, before the test body runs.
    long live_at_start_ = bx::alloc_testing::live_blocks();
    bx::text_arena arena_{};
};

TEST_F(TextArenaTest, CopiesOfEverySizeStayIntact) {
    std::vector<std::pair<std::string, char*>> copies;
    // The 256 KiB and 300 KiB texts exceed a 64 KiB small block, and the small sizes after them
    // check that copying goes on normally afterwards.
    const size_t sizes[] = {0, 1, 7, 8, 100, 4096, 300 * 1024, 3, 256 * 1024, 5};
    for (int round = 0; round < 200; ++round) {
        for (size_t size : sizes) {
            // The letter shifts with round and size (round 1, size 7 gives 'a' + 8 = 'i'), so a
            // copy overwritten by a later one fails the comparison below.
            std::string text(size, static_cast<char>('a' + (round + size) % 26));
            char* copy = bx::arena_copy(arena_, text.data(), text.size());
            ASSERT_NE(copy, nullptr) << "size " << size;
            copies.emplace_back(text, copy);
        }
    }
    // std::string(copy) reads up to the first NUL, so this also proves every copy is terminated
    // and size 0 yields "".
    for (const auto& [text, copy] : copies) ASSERT_EQ(std::string(copy), text);
    char** pointers = bx::arena_pointers(arena_, 3);
    ASSERT_NE(pointers, nullptr);
    // The odd text sizes before it must not leave the pointer array misaligned.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(pointers) % alignof(char*), 0u);
}

TEST_F(TextArenaTest, ExhaustedMemoryGivesNullAndKeepsEarlierCopies) {
    char* first = bx::arena_copy(arena_, "kept", 4);
    ASSERT_NE(first, nullptr);
    // From here on no new block can be had, so only room already in the first block serves copies.
    bx::alloc_testing::fail_at(1, true);
    std::string large(400 * 1024, 'x');
    EXPECT_EQ(bx::arena_copy(arena_, large.data(), large.size()), nullptr);
    int copied = 0;
    // Each copy takes 9 bytes with its NUL, 900000 in all, more than the first block gives.
    for (int i = 0; i < 100000; ++i) {
        if (bx::arena_copy(arena_, "abcdefgh", 8) != nullptr) ++copied;
    }
    EXPECT_LT(copied, 100000) << "the first block runs full and no new one comes";
    EXPECT_EQ(bx::arena_pointers(arena_, 1000000), nullptr);
    EXPECT_EQ(bx::arena_copy(arena_, nullptr, 0), nullptr);
    EXPECT_STREQ(first, "kept");
}

TEST_F(TextArenaTest, RecycledBlocksAreRefilledBeforeAllocating) {
    std::string text(1000, 'r');
    for (int i = 0; i < 300; ++i) ASSERT_NE(bx::arena_copy(arena_, text.data(), text.size()), nullptr);
    ASSERT_NE(bx::arena_copy(arena_, std::string(100000, 'b').data(), 100000), nullptr);
    long blocks = bx::alloc_testing::live_blocks();
    bx::recycle_text_arena(arena_);
    EXPECT_EQ(bx::alloc_testing::live_blocks(), blocks - 1) << "only the block of the large text goes";
    // The 300 copies below must all come from blocks kept as spares.
    bx::alloc_testing::fail_at(1, true);
    for (int i = 0; i < 300; ++i) {
        char* copy = bx::arena_copy(arena_, text.data(), text.size());
        ASSERT_NE(copy, nullptr) << "copy " << i << " fits in a spare block";
        ASSERT_EQ(std::string(copy), text);
    }
    bx::alloc_testing::reset();
    bx::release_spare_blocks(arena_);
}

// An arena that grows past the large-block size takes its further blocks
// in that size, keeps them as spares when recycled, and frees them all.
TEST_F(TextArenaTest, LargeArenaTakesLargeBlocksAndRecyclesThem) {
    const std::string text(1000, 'g');
    // The texts total three times large_block_min, so the arena grows past the large-block size.
    const int copies = static_cast<int>(3 * bx::large_block_min / text.size());
    const long before = bx::alloc_testing::live_blocks();
    std::vector<char*> made;
    for (int i = 0; i < copies; ++i) {
        char* copy = bx::arena_copy(arena_, text.data(), text.size());
        ASSERT_NE(copy, nullptr) << i;
        made.push_back(copy);
    }
    for (char* copy : made) ASSERT_EQ(std::string(copy), text);
    const long blocks = bx::alloc_testing::live_blocks() - before;
    // 6.3 MB of copies: 2 MiB in 33 small blocks of 64 KiB, the rest in
    // two or three large ones (not 97 small ones).
    EXPECT_GE(blocks, 35);
    EXPECT_LE(blocks, 36);
    bx::recycle_text_arena(arena_);
    EXPECT_EQ(bx::alloc_testing::live_blocks() - before, blocks) << "every block is kept as a spare";
    bx::alloc_testing::fail_at(1, true);
    for (int i = 0; i < copies; ++i) {
        char* copy = bx::arena_copy(arena_, text.data(), text.size());
        ASSERT_NE(copy, nullptr) << "copy " << i << " fits in a spare block";
        ASSERT_EQ(std::string(copy), text);
    }
    bx::alloc_testing::reset();
}

}  // namespace
