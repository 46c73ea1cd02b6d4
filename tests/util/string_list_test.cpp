// string_list: growth rule, copies, null texts, release, and exhausted memory.
#include <gtest/gtest.h>

#include <cstring>

#include "util/alloc.h"
#include "util/string_list.h"

namespace {

using bx::string_list;

class StringListTest : public ::testing::Test {
protected:
    // Releases whatever the test left in the list, then checks the allocation count is back where
    // it started, so every test also fails on a leaked item or item array; releasing an already
    // released list is allowed, as the release test shows.
    void TearDown() override {
        bx::string_list_release(list_);
        bx::alloc_testing::reset();
        EXPECT_EQ(bx::alloc_testing::live_blocks(), live_at_start_);
    }
    string_list list_{};
    // Read when the fixture is constructed, before the test body allocates anything.
    long live_at_start_ = bx::alloc_testing::live_blocks();
};

TEST_F(StringListTest, CapacityRunsEightSixteenThirtyTwo) {
    struct step {
        int appended;
        int capacity;
    };
    // Each pair is a total append count and the capacity expected then: the first append makes
    // room for 8, and the 9th, 17th and 33rd appends each find the list full and double it.
    const step steps[] = {{1, 8}, {8, 8}, {9, 16}, {16, 16}, {17, 32}, {33, 64}};
    int appended = 0;
    for (const step& s : steps) {
        while (appended < s.appended) {
            bx::string_list_append(list_, "x");
            ++appended;
        }
        EXPECT_EQ(list_.count, s.appended);
        EXPECT_EQ(list_.capacity, s.capacity) << "after " << s.appended << " appends";
    }
}

TEST_F(StringListTest, AppendedTextIsAnIndependentCopyInOrder) {
    char text[] = "alpha";
    bx::string_list_append(list_, text);
    bx::string_list_append(list_, "beta");
    // Changing the caller's buffer after the append must not show in the list, and the stored
    // pointer must differ from it, so append keeps its own copy.
    text[0] = 'X';
    ASSERT_EQ(list_.count, 2);
    EXPECT_STREQ(list_.items[0], "alpha");
    EXPECT_STREQ(list_.items[1], "beta");
    EXPECT_NE(list_.items[0], text);
}

TEST_F(StringListTest, NullTextOnlyMakesRoomWhenFull) {
    // An empty list has count 0 and capacity 0, which counts as full, so even a null text makes
    // room; the count never rises for a null text.
    bx::string_list_append(list_, nullptr);
    EXPECT_EQ(list_.count, 0);
    EXPECT_EQ(list_.capacity, 8) << "an empty list is full, so room is made";
    bx::string_list_append(list_, nullptr);
    EXPECT_EQ(list_.capacity, 8) << "a list with room is left as it is";
    for (int i = 0; i < 8; ++i) bx::string_list_append(list_, "x");
    bx::string_list_append(list_, nullptr);
    EXPECT_EQ(list_.count, 8);
    EXPECT_EQ(list_.capacity, 16);
}

TEST_F(StringListTest, ReleaseEmptiesAndIsHarmlessTwice) {
    bx::string_list_release(list_);
    EXPECT_EQ(list_.items, nullptr);
    bx::string_list_append(list_, "a");
    bx::string_list_release(list_);
    bx::string_list_release(list_);
    EXPECT_EQ(list_.items, nullptr);
    EXPECT_EQ(list_.count, 0);
    EXPECT_EQ(list_.capacity, 0);
}

TEST_F(StringListTest, FailedResizeLeavesListUnchanged) {
    for (int i = 0; i < 8; ++i) bx::string_list_append(list_, "x");
    char** items_before = list_.items;
    // The first allocation after this call fails, which is the growth of the item array from 8 to
    // 16 for the ninth item.
    bx::alloc_testing::fail_at(1);
    bx::string_list_append(list_, "ninth");
    EXPECT_TRUE(bx::alloc_testing::failure_injected());
    EXPECT_EQ(list_.count, 8);
    EXPECT_EQ(list_.capacity, 8);
    EXPECT_EQ(list_.items, items_before);
}

TEST_F(StringListTest, FailedCopyKeepsTheNewRoom) {
    bx::alloc_testing::fail_at(2);  // 1: the item array, 2: the copy
    // The array for 8 items is allocated, the copy then fails and the count stays 0; the next
    // append uses the room already made.
    bx::string_list_append(list_, "lost");
    EXPECT_EQ(list_.count, 0);
    EXPECT_EQ(list_.capacity, 8);
    bx::string_list_append(list_, "kept");
    ASSERT_EQ(list_.count, 1);
    EXPECT_STREQ(list_.items[0], "kept");
}

}  // namespace
