// The per-session decision cache on its own: what a key finds after what
// was stored, generations that empty it, topics it does not take, and the
// oldest entry giving way, and the quick path's measure of a topic.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <memory>
#include <string>

#include "platform/large_block.h"
#include "session/decision_cache.h"

namespace {

bx::decision_key key_of(const std::string& topic, uint8_t access, uint64_t snapshot = 1, uint64_t identity = 1) {
    return bx::make_decision_key(topic.c_str(), access, snapshot, identity);
}

TEST(DecisionCacheEntriesTest, FindsOnlyTheExactKeyOfTheGenerationsItWasStoredUnder) {
    const std::string stored_topic = "brixalert/0a1b2c3d/logs/public/x";
    struct lookup_case {
        const char* name;
        std::string topic;
        uint8_t access;
        uint64_t snapshot;
        uint64_t identity;
        bool found;
    };
    const lookup_case cases[] = {
        {"the same key", stored_topic, 1, 1, 1, true},
        {"another access kind", stored_topic, 4, 1, 1, false},
        {"a topic one byte longer", stored_topic + "y", 1, 1, 1, false},
        {"a topic one byte shorter", stored_topic.substr(0, stored_topic.size() - 1), 1, 1, 1, false},
        {"the same length, last byte differs", "brixalert/0a1b2c3d/logs/public/y", 1, 1, 1, false},
        {"a newer snapshot", stored_topic, 1, 2, 1, false},
        {"a newer identity", stored_topic, 1, 1, 2, false},
    };
    bx::decision_cache cache{};
    bx::store_cached_decision(cache, key_of(stored_topic, 1), true);
    for (const lookup_case& c : cases) {
        bool allowed = false;
        const std::string topic = c.topic;
        EXPECT_EQ(bx::find_cached_decision(cache, key_of(topic, c.access, c.snapshot, c.identity), &allowed), c.found)
            << c.name;
        if (c.found) EXPECT_TRUE(allowed) << c.name;
    }
}

TEST(DecisionCacheEntriesTest, TopicsThatAreEmptyOrTooLongAreNotCached) {
    struct length_case {
        size_t length;
        bool cached;
    };
    for (const length_case& c : {length_case{0, false}, length_case{1, true},
                                 length_case{bx::cached_topic_max, true},
                                 length_case{bx::cached_topic_max + 1, false},
                                 length_case{300, false}}) {
        const std::string topic(c.length, 't');
        bx::decision_cache cache{};
        const bx::decision_key key = key_of(topic, 1);
        EXPECT_EQ(bx::decision_key_cached(key), c.cached) << c.length;
        bx::store_cached_decision(cache, key, false);
        bool allowed = true;
        EXPECT_EQ(bx::find_cached_decision(cache, key, &allowed), c.cached) << c.length;
    }
}

TEST(DecisionCacheEntriesTest, NewGenerationsEmptyTheCacheAndTheOldestEntryGivesWay) {
    bx::decision_cache cache{};
    bool allowed = false;
    for (int i = 0; i < bx::cached_decisions_per_session; ++i) {
        bx::store_cached_decision(cache, key_of("t/" + std::to_string(i), 1), i % 2 == 0);
    }
    for (int i = 0; i < bx::cached_decisions_per_session; ++i) {
        ASSERT_TRUE(bx::find_cached_decision(cache, key_of("t/" + std::to_string(i), 1), &allowed)) << i;
        EXPECT_EQ(allowed, i % 2 == 0) << i;
    }
    bx::store_cached_decision(cache, key_of("t/new", 1), true);
    EXPECT_FALSE(bx::find_cached_decision(cache, key_of("t/0", 1), &allowed)) << "the oldest gave way";
    EXPECT_TRUE(bx::find_cached_decision(cache, key_of("t/1", 1), &allowed));
    // An answer decided from a newer snapshot empties what the older held,
    // so going back to the old generation finds nothing either.
    bx::store_cached_decision(cache, key_of("t/fresh", 1, 2), false);
    EXPECT_FALSE(bx::find_cached_decision(cache, key_of("t/1", 1, 2), &allowed));
    EXPECT_FALSE(bx::find_cached_decision(cache, key_of("t/1", 1, 1), &allowed));
    ASSERT_TRUE(bx::find_cached_decision(cache, key_of("t/fresh", 1, 2), &allowed));
    EXPECT_FALSE(allowed);
    bx::clear_cached_decisions(cache);
    EXPECT_FALSE(bx::find_cached_decision(cache, key_of("t/fresh", 1, 2), &allowed));
}

}  // namespace

// The word-at-a-time compare of a look-up: at every length an entry takes,
// a key that differs in any one byte (the first, the last, those where the
// words overlap) finds nothing, and the same bytes find the entry. Each
// topic sits in a buffer of its exact size, so AddressSanitizer reports a
// read past its end.
TEST(DecisionCacheEntriesTest, EveryByteOfEveryLengthIsCompared) {
    for (size_t length = 1; length <= bx::cached_topic_max; ++length) {
        std::string stored(length, 'a');
        for (size_t i = 0; i < length; ++i) stored[i] = static_cast<char>('a' + i % 26);
        bx::decision_cache cache{};
        bx::store_cached_decision(cache, key_of(stored, 2), true);
        for (size_t changed = 0; changed <= length; ++changed) {
            std::string probe = stored;
            if (changed < length) probe[changed] = '#';
            const std::unique_ptr<char[]> exact(new char[length + 1]);
            std::memcpy(exact.get(), probe.c_str(), length + 1);
            bool allowed = false;
            const bool found =
                bx::find_cached_decision(cache, bx::make_decision_key(exact.get(), 2, 1, 1), &allowed);
            EXPECT_EQ(found, changed == length) << "length " << length << ", byte " << changed << " changed";
        }
    }
}

// A key's tag holds its length in the low byte and its access above it, so
// a topic 256 bytes (or a multiple) longer than a stored one has a length
// whose tag bits equal an entry's of another or the same access. Such a
// topic is never cached and must find nothing, even where its first bytes
// are the entry's topic; the key's length is the whole topic's, so every
// length up to 65,535 bytes and past it reaches the look-up.
TEST(DecisionCacheEntriesTest, TopicsLongerByMultiplesOf256FindNoShortEntry) {
    std::string buffer(256 * 256 + bx::cached_topic_max + 1, '\0');
    for (size_t i = 0; i < buffer.size(); ++i) buffer[i] = static_cast<char>('a' + i % 26);
    for (uint8_t stored_access = 0; stored_access <= 2; ++stored_access) {
        for (size_t stored_length : {size_t{1}, size_t{7}, size_t{8}, size_t{16}, size_t{38}, bx::cached_topic_max}) {
            bx::decision_cache cache{};
            bx::store_cached_decision(cache, key_of(buffer.substr(0, stored_length), stored_access), true);
            bool allowed = false;
            ASSERT_TRUE(bx::find_cached_decision(cache, key_of(buffer.substr(0, stored_length), stored_access),
                                                 &allowed));
            for (size_t extra : {size_t{256}, size_t{512}, size_t{768}, size_t{1024}, size_t{256 * 255},
                                 size_t{256 * 256}}) {
                const size_t length = stored_length + extra;
                ASSERT_LT(length, buffer.size());
                const char saved = buffer[length];
                buffer[length] = '\0';
                for (uint8_t access = 0; access <= 2; ++access) {
                    const bx::decision_key key = bx::make_decision_key(buffer.c_str(), access, 1, 1);
                    EXPECT_EQ(key.topic_length, length);
                    EXPECT_FALSE(bx::find_cached_decision(cache, key, &allowed))
                        << "stored access " << int(stored_access) << " length " << stored_length << "; looked up access "
                        << int(access) << " length " << length;
                }
                buffer[length] = saved;
            }
        }
    }
    // Entries lie side by side: a look-up that compared a long key's whole
    // length from the first entry would run on through the others. Six
    // allowed entries of the longest cached length leave no NUL in that
    // run, so a key made of its bytes would match if its length's tag were
    // looked up.
    bx::decision_cache full{};
    for (int i = 0; i < bx::cached_decisions_per_session; ++i) {
        std::string topic(bx::cached_topic_max, static_cast<char>('A' + i));
        bx::store_cached_decision(full, key_of(topic, 1), true);
    }
    const size_t run_length = bx::cached_topic_max + 256;
    const auto* bytes = reinterpret_cast<const unsigned char*>(&full) + offsetof(bx::decision_cache, entries) +
                        offsetof(bx::cached_decision, topic);
    ASSERT_LE(offsetof(bx::decision_cache, entries) + offsetof(bx::cached_decision, topic) + run_length,
              sizeof full);
    const std::string run(reinterpret_cast<const char*>(bytes), run_length);
    ASSERT_EQ(run.find('\0'), std::string::npos);
    for (uint8_t access = 0; access <= 2; ++access) {
        bool allowed = false;
        EXPECT_FALSE(bx::find_cached_decision(full, key_of(run, access), &allowed)) << "access " << int(access);
    }
}

// The quick path measures a topic by whole aligned 16-byte blocks: every
// length from 0 to past the cached maximum, at each of the 16 offsets from
// a block's start, with non-zero bytes before the topic and after its end
// in the same blocks, gives the length, or a value above the maximum for a
// longer topic.
TEST(CachedTopicLengthTest, EveryLengthAtEveryOffsetInABlock) {
    alignas(16) char buffer[16 + 16 + 96 + 32];
    for (size_t offset = 0; offset < 16; ++offset) {
        for (size_t length = 0; length <= bx::cached_topic_max + 17; ++length) {
            std::memset(buffer, 'x', sizeof buffer);
            char* topic = buffer + 16 + offset;
            topic[length] = '\0';
            const size_t measured = bx::cached_topic_length(topic);
            if (length <= bx::cached_topic_max) {
                EXPECT_EQ(measured, length) << "offset " << offset << ", length " << length;
            } else {
                EXPECT_GT(measured, bx::cached_topic_max) << "offset " << offset << ", length " << length;
            }
        }
    }
}

// A topic whose end is the last byte of the last page of a mapping (the
// next page need not be mapped): it is measured and found without a read
// past that page, for every length up to the cached maximum. Entries that
// share its tag are tried in turn, and an entry replaced is found no more.
TEST(CachedTopicLengthTest, TopicEndingAtTheEndOfAMappingIsMeasuredAndFound) {
    const size_t size = bx::large_block_unit;
    auto* block = static_cast<char*>(bx::map_large_block(size, bx::block_pages::ordinary));
    ASSERT_NE(block, nullptr);
    for (size_t length = 0; length <= bx::cached_topic_max; ++length) {
        char* topic = block + size - 1 - length;
        for (size_t i = 0; i < length; ++i) topic[i] = static_cast<char>('a' + i % 26);
        topic[length] = '\0';
        ASSERT_EQ(bx::cached_topic_length(topic), length) << "length " << length;
        if (length == 0) continue;
        // Five entries of the same length and access that differ in their
        // last byte, then the topic itself.
        bx::decision_cache cache{};
        std::string other(topic, length);
        for (char last = 'A'; last < 'F'; ++last) {
            other.back() = last;
            bx::store_cached_decision(cache, key_of(other, 1), true);
        }
        bx::store_cached_decision(cache, key_of(std::string(topic, length), 1), false);
        bx::decision_key key{topic, bx::cached_topic_length(topic), 1, 1, 1};
        bool allowed = true;
        EXPECT_TRUE(bx::find_cached_decision(cache, key, &allowed)) << "length " << length;
        EXPECT_FALSE(allowed) << "length " << length;
        // Seven more stores replace every entry: the topic is gone.
        for (char last = 'F'; last < 'M'; ++last) {
            other.back() = last;
            bx::store_cached_decision(cache, key_of(other, 1), true);
        }
        EXPECT_FALSE(bx::find_cached_decision(cache, key, &allowed)) << "length " << length;
        other.back() = 'L';
        allowed = false;
        EXPECT_TRUE(bx::find_cached_decision(cache, key_of(other, 1), &allowed)) << "length " << length;
        EXPECT_TRUE(allowed);
    }
    bx::unmap_large_block(block, size);
}
