// topic_filter_match: wildcards inside levels, captures, subscriptions
// matched as topics, the '#' edge cases, and capture copies under
// exhausted memory.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "acl/topic_filter.h"
#include "util/alloc.h"
#include "util/string_list.h"

namespace {

// Copies the first count C strings of the list into std::strings, so EXPECT_EQ can compare them
// with the expected vector and print both sides on a mismatch.
std::vector<std::string> texts_of(const bx::string_list& list) {
    std::vector<std::string> texts;
    for (int32_t i = 0; i < list.count; ++i) texts.emplace_back(list.items[i]);
    return texts;
}

TEST(TopicFilterMatch, TableOfFiltersAndTopics) {
    struct match_case {
        const char* filter;
        const char* topic;
        bool matches;
        std::vector<std::string> captures;
    };
    // A '+' may follow a prefix inside a level and captures the rest of that level ("ab+" on "abc"
    // gives "c"). A trailing '+' or any '#' needs at least one character, so "a/+" fails on "a/"
    // while "a/+/c" matches "a//c" with an empty capture. '#' captures nothing. Wildcards in the
    // topic are plain characters, matched only by a filter wildcard. An empty filter matches only
    // an empty topic.
    const match_case cases[] = {
        {"a/b", "a/b", true, {}},
        {"a/b", "a/c", false, {}},
        {"a/b", "a/bc", false, {}},
        {"a/bc", "a/b", false, {}},
        {"a/+", "a/b", true, {"b"}},
        {"a/+/c", "a/xyz/c", true, {"xyz"}},
        {"a/+/c", "a//c", true, {""}},
        {"a/+", "a/", false, {}},
        {"+/+", "x/y", true, {"x", "y"}},
        {"+", "", false, {}},
        {"ab+", "abc", true, {"c"}},
        {"ab+/d", "abcde/d", true, {"cde"}},
        {"ab#", "abc", true, {}},
        {"ab#", "ab", false, {}},
        {"a/#", "a/b", true, {}},
        {"a/#", "a/b/c", true, {}},
        {"a/#", "a", false, {}},
        {"a/#", "a/", false, {}},
        {"#", "anything/at/all", true, {}},
        {"#", "", false, {}},
        {"a/+", "a/+", true, {"+"}},
        {"a/+", "a/#", true, {"#"}},
        {"a/b", "a/+", false, {}},
        {"brixview/+/feed/#", "brixview/+/feed/#", true, {"+"}},
        {"brixview/+/feed/+/+", "brixview/0a1b2c3d/feed/news/sport", true, {"0a1b2c3d", "news", "sport"}},
        {"", "", true, {}},
        {"", "a", false, {}},
        {"a", "", false, {}},
    };
    // Each case runs once with a capture list and once with nullptr, so the match result must not
    // depend on whether captures are collected.
    for (const match_case& c : cases) {
        bx::string_list captures{};
        bool matched = bx::topic_filter_match(c.filter, c.topic, &captures);
        EXPECT_EQ(matched, c.matches) << "filter '" << c.filter << "' topic '" << c.topic << "'";
        // Captures are compared only on a match; whatever a failed match leaves in the list is not
        // checked, only released.
        if (c.matches) EXPECT_EQ(texts_of(captures), c.captures) << "filter '" << c.filter << "' topic '" << c.topic << "'";
        EXPECT_EQ(bx::topic_filter_match(c.filter, c.topic, nullptr), c.matches)
            << "without captures: filter '" << c.filter << "' topic '" << c.topic << "'";
        bx::string_list_release(captures);
    }
}

TEST(TopicFilterMatch, NullFilterOrTopicNeverMatches) {
    EXPECT_FALSE(bx::topic_filter_match(nullptr, "a", nullptr));
    EXPECT_FALSE(bx::topic_filter_match("a", nullptr, nullptr));
    EXPECT_FALSE(bx::topic_filter_match(nullptr, nullptr, nullptr));
}

TEST(TopicFilterMatch, ClearCapturesKeepsRoomAndFreesTexts) {
    // live_blocks counts allocations still held, so the difference after clearing shows what
    // clear_captures freed.
    long live_at_start = bx::alloc_testing::live_blocks();
    bx::string_list captures{};
    ASSERT_TRUE(bx::topic_filter_match("+/+", "x/y", &captures));
    int32_t capacity = captures.capacity;
    // Clearing frees each captured text (two here) but keeps the item array, so the capacity and
    // one live block remain until string_list_release.
    bx::clear_captures(captures);
    EXPECT_EQ(captures.count, 0);
    EXPECT_EQ(captures.capacity, capacity);
    EXPECT_EQ(bx::alloc_testing::live_blocks(), live_at_start + 1);  // only the item array
    bx::string_list_release(captures);
    EXPECT_EQ(bx::alloc_testing::live_blocks(), live_at_start);
}

// A capture that cannot be copied is left out; the match result stands.
TEST(TopicFilterMatch, ExhaustedMemoryLeavesCapturesOutButKeepsTheResult) {
    long live_at_start = bx::alloc_testing::live_blocks();
    // fail_at(n) makes the nth allocation fail. n rises until a run needs fewer than n allocations
    // and no failure is injected, which ends the loop, so every allocation of the match is failed
    // once.
    for (long n = 1;; ++n) {
        bx::alloc_testing::reset();
        bx::alloc_testing::fail_at(n);
        bx::string_list captures{};
        bool matched = bx::topic_filter_match("+/+/c", "x/y/c", &captures);
        bool injected = bx::alloc_testing::failure_injected();
        // Injection is switched off as soon as the flag is read, so the checks and the release
        // below allocate and free normally.
        bx::alloc_testing::reset();
        EXPECT_TRUE(matched) << "failing allocation " << n;
        EXPECT_LE(captures.count, 2) << "failing allocation " << n;
        // A copy that fails drops that capture rather than storing something in its place, so any
        // injected failure leaves at most one of "x" and "y".
        if (injected) EXPECT_LT(captures.count, 2) << "failing allocation " << n;
        for (int32_t i = 0; i < captures.count; ++i) {
            EXPECT_TRUE(std::string(captures.items[i]) == "x" || std::string(captures.items[i]) == "y");
        }
        bx::string_list_release(captures);
        // Whichever allocation failed, releasing the list must bring the count of live blocks back
        // to where it started.
        EXPECT_EQ(bx::alloc_testing::live_blocks(), live_at_start) << "failing allocation " << n;
        if (!injected) break;
    }
}

}  // namespace
