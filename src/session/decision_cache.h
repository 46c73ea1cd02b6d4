// decision_cache: a session's memory of its last few access decisions, so a
// client that reads or publishes the same topic again is answered without
// running the decision. It lives in the client_session record and
// sessions_lock guards it with the record. An entry is keyed by the access
// kind and the exact topic bytes; the cache as a whole holds the
// generations of the snapshot and of the server identity its entries were
// decided from, and a key carrying other generations finds nothing. The
// session's own changes (a login filling the record, a drop, the slot
// handed to another client) empty the cache through the session table.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace bx {

// Topics longer than this are not cached; the decision answers them. An
// entry is 64 bytes, so its place is found by a shift.
inline constexpr size_t cached_topic_max = 63;
inline constexpr int32_t cached_decisions_per_session = 6;

struct cached_decision {
    uint8_t allowed;               // 1: allowed; 0: denied
    char topic[cached_topic_max];  // the tag's length in bytes, not terminated
};
static_assert(sizeof(cached_decision) == 64, "an entry's place is a shift");

// An entry's tag: its topic's length and its access kind in one value, 0
// for an empty entry, so a look-up compares one small number per entry
// before any topic bytes.
inline uint16_t decision_tag(size_t topic_length, uint8_t access) {
    return static_cast<uint16_t>(topic_length | static_cast<size_t>(access) << 8);
}

// The tags fill one 16-byte row, so a look-up compares them all at once;
// the lanes past the last entry stay 0 and so never match a key's tag.
inline constexpr int32_t decision_tag_lanes = 8;
static_assert(cached_decisions_per_session <= decision_tag_lanes, "every entry has a tag lane");

struct decision_cache {
    uint64_t snapshot_generation;  // what every entry was decided from
    uint64_t identity_generation;
    uint16_t tags[decision_tag_lanes];  // per entry; 0: empty
    uint8_t next;                  // the entry the next store replaces
    cached_decision entries[cached_decisions_per_session];
};

// What a decision is looked up by: the access, the topic, and the
// generations of the snapshot and the server identity in force.
struct decision_key {
    const char* topic;
    size_t topic_length;           // 0 or above cached_topic_max: not cached
    uint8_t access;
    uint64_t snapshot_generation;
    uint64_t identity_generation;
};

// The length a key of `topic` (never null) carries, and the key itself.
// The whole topic is measured: a plain strlen costs less than a bounded one
// for the short topics the cache holds, and a topic too long to be cached
// is read whole by the decision anyway. Inline: every check builds one.
inline size_t decision_key_length(const char* topic) { return std::strlen(topic); }
inline decision_key make_decision_key(const char* topic, uint8_t access, uint64_t snapshot_generation,
                                      uint64_t identity_generation) {
    return decision_key{topic, decision_key_length(topic), access, snapshot_generation, identity_generation};
}

// Whether a look-up may read a text's whole 16-byte aligned blocks, bytes
// before its start and past its end included: an aligned block never
// crosses a page, so such a read cannot fault (the C library's string
// functions read the same way). Not under the address or thread sanitizer,
// which see the bytes outside the text as a fault or a race.
#if defined(__SSE2__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
#if defined(__has_feature)
#if !__has_feature(address_sanitizer) && !__has_feature(thread_sanitizer) && !__has_feature(memory_sanitizer)
#define BX_READS_ALIGNED_BLOCKS 1
#endif
#else
#define BX_READS_ALIGNED_BLOCKS 1
#endif
#endif

// The length of `topic` (never null) when it is at most cached_topic_max;
// for a longer topic some value above cached_topic_max (a key then is not
// cached, and nothing else reads its length). Reads at most the topic's
// first cached_topic_max + 1 bytes' aligned blocks, inline and calling
// nothing, so the version 5 module's quick path keeps no frame; a topic
// longer than that is read whole by the decision anyway.
inline size_t cached_topic_length(const char* topic) {
#if defined(BX_READS_ALIGNED_BLOCKS)
    const auto address = reinterpret_cast<uintptr_t>(topic);
    const auto* block = reinterpret_cast<const __m128i*>(address & ~uintptr_t{15});
    const size_t skip = address & 15;
    const __m128i zero = _mm_setzero_si128();
    // The bytes of the first block before the topic are shifted out.
    uint32_t nul = static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_load_si128(block), zero))) >> skip;
    if (nul != 0) return static_cast<size_t>(std::countr_zero(nul));
    for (size_t length = 16 - skip; length <= cached_topic_max; length += 16) {
        ++block;
        nul = static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_load_si128(block), zero)));
        if (nul != 0) return length + static_cast<size_t>(std::countr_zero(nul));
    }
    return cached_topic_max + 1;
#else
    size_t length = 0;
    while (length <= cached_topic_max && topic[length] != '\0') ++length;
    return length;
#endif
}

inline bool decision_key_cached(const decision_key& key) {
    return key.topic_length > 0 && key.topic_length <= cached_topic_max;
}

// Whether the n bytes at a and b are the same, n at most an entry's topic:
// compared 16 bytes (or a word) at a time, inline, so a look-up calls
// nothing. The last block is read at n - 16 (or n - 8), overlapping the one
// before, so no byte past n is read.
inline bool same_topic_bytes(const char* a, const char* b, size_t n) {
#if defined(__SSE2__)
    if (n >= 16) {
        const auto same16 = [](const char* x, const char* y) {
            const __m128i left = _mm_loadu_si128(reinterpret_cast<const __m128i*>(x));
            const __m128i right = _mm_loadu_si128(reinterpret_cast<const __m128i*>(y));
            return _mm_movemask_epi8(_mm_cmpeq_epi8(left, right)) == 0xFFFF;
        };
        for (size_t i = 0; i + 16 < n; i += 16) {
            if (!same16(a + i, b + i)) return false;
        }
        return same16(a + n - 16, b + n - 16);
    }
    if (n >= 8) {
        // The first and the last 8 bytes (overlapping below 16) in one
        // register each, compared at once.
        const auto ends = [n](const char* p) {
            return _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)),
                                      _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + n - 8)));
        };
        return _mm_movemask_epi8(_mm_cmpeq_epi8(ends(a), ends(b))) == 0xFFFF;
    }
#endif
    const auto load8 = [](const char* p) {
        uint64_t v;
        std::memcpy(&v, p, sizeof v);
        return v;
    };
    const auto load4 = [](const char* p) {
        uint32_t v;
        std::memcpy(&v, p, sizeof v);
        return v;
    };
    if (n >= 8) {
        for (size_t i = 0; i + 8 < n; i += 8) {
            if (load8(a + i) != load8(b + i)) return false;
        }
        return load8(a + n - 8) == load8(b + n - 8);
    }
    if (n >= 4) return load4(a) == load4(b) && load4(a + n - 4) == load4(b + n - 4);
    for (size_t i = 0; i < n; ++i) {
        if (a[i] != b[i]) return false;
    }
    return true;
}

// The cached answer for `key` into *allowed; false when there is none.
// Inline: every check asks.
inline bool find_cached_decision(const decision_cache& cache, const decision_key& key, bool* allowed) {
    if (!decision_key_cached(key) || cache.snapshot_generation != key.snapshot_generation ||
        cache.identity_generation != key.identity_generation) {
        return false;
    }
    const uint16_t tag = decision_tag(key.topic_length, key.access);
#if defined(__SSE2__)
    // One mask bit a lane (the lanes' compare results packed to bytes),
    // lowest lane first: the same entry a loop from the first would find.
    const __m128i row = _mm_loadu_si128(reinterpret_cast<const __m128i*>(cache.tags));
    const __m128i same = _mm_cmpeq_epi16(row, _mm_set1_epi16(static_cast<short>(tag)));
    auto matches = static_cast<uint32_t>(_mm_movemask_epi8(_mm_packs_epi16(same, _mm_setzero_si128())));
    while (matches != 0) {
        const cached_decision& entry = cache.entries[std::countr_zero(matches)];
        if (same_topic_bytes(entry.topic, key.topic, key.topic_length)) {
            *allowed = entry.allowed != 0;
            return true;
        }
        matches &= matches - 1;
    }
#else
    for (int32_t i = 0; i < cached_decisions_per_session; ++i) {
        if (cache.tags[i] == tag && same_topic_bytes(cache.entries[i].topic, key.topic, key.topic_length)) {
            *allowed = cache.entries[i].allowed != 0;
            return true;
        }
    }
#endif
    return false;
}
// Remembers the answer decided for `key`, replacing the oldest entry; a key
// of other generations than the cache's empties the cache first. Nothing
// happens for a key that is not cached.
void store_cached_decision(decision_cache& cache, const decision_key& key, bool allowed);
void clear_cached_decisions(decision_cache& cache);

}  // namespace bx
