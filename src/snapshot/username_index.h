// username_index: an open-addressing hash from a username to the position of
// the first record of that username in a table kept in file order. It holds
// positions, not pointers, so the table may move while it grows. It takes no
// lock; the lock of the table it indexes guards it (snapshot_lock for the
// snapshot's tables).
#pragma once

#include <cstdint>
#include <cstring>

#include "util/text.h"

namespace bx {

struct username_slot {
    uint32_t hash;
    int32_t position_plus_one;  // 0: empty slot
};

// An index with no slots answers nothing; `failed` marks one that could not
// be built or grown, whose owner must scan the table instead.
struct username_index {
    username_slot* slots;
    uint32_t capacity;        // a power of two, or 0
    int32_t used;
    bool failed;
};

// Releases the slots and leaves the index empty and not failed.
void release_username_index(username_index& index);
// Makes room for one more entry, keeping the load at most one half. On
// failure the index is released and marked failed; returns whether it can
// take the entry.
bool reserve_username_slot(username_index& index);
// Empties the index for about `expected` usernames, sized for them at once
// so it does not grow and rehash along the way: the slots it has are kept
// (and cleared) when they are that size, else replaced. When memory is short
// the index is marked failed.
void prepare_username_index(username_index& index, int32_t expected);
// The slot count an index of `entries` usernames grows to.
uint32_t username_index_capacity_for(int32_t entries);
// Whether lookups may use the index instead of a scan.
inline bool username_index_usable(const username_index& index) {
    return !index.failed && index.slots != nullptr;
}

// Usernames of the records an index may cover: a string_list's items are
// usernames themselves (`texts` is not used); the snapshot's records hold
// the offset of theirs in the text block at `texts` (0: none).
inline const char* username_of(const char* item, const char*) { return item; }
inline const char* username_of(char* item, const char*) { return item; }
template <class Record>
const char* username_of(const Record& record, const char* texts) {
    return record.username == 0 ? nullptr : texts + record.username;
}

// Indexes the record at `position`, whose username hashes to `hash`, under
// that username unless it is indexed already, so the first record of a user
// wins. A record without a username is never indexed. Positions must be
// added in table order.
template <class Record>
void index_username_hashed(username_index& index, const Record* records, const char* texts, int32_t position,
                           uint32_t hash) {
    const char* username = username_of(records[position], texts);
    if (username == nullptr || index.failed) return;
    if (!reserve_username_slot(index)) return;
    uint32_t mask = index.capacity - 1;
    for (uint32_t at = hash & mask;; at = (at + 1) & mask) {
        username_slot& slot = index.slots[at];
        if (slot.position_plus_one == 0) {
            slot.hash = hash;
            slot.position_plus_one = position + 1;
            ++index.used;
            return;
        }
        if (slot.hash == hash &&
            std::strcmp(username_of(records[slot.position_plus_one - 1], texts), username) == 0) {
            return;
        }
    }
}

template <class Record>
void index_username(username_index& index, const Record* records, const char* texts, int32_t position) {
    const char* username = username_of(records[position], texts);
    if (username != nullptr) index_username_hashed(index, records, texts, position, hash_text(username));
}

// The texts of the records are in the block at `texts` (null for a
// string_list's items).
// Indexes records[from, to) into an index prepared for the whole table,
// after records[0, from), the first record of each user winning. A load
// that runs in steps indexes its table a range at a time. The slots of the
// records a few places ahead are fetched while a record is inserted, so the
// inserts, which land all over the slots, seldom wait for memory.
template <class Record>
void index_usernames_between(username_index& index, const Record* records, const char* texts, int32_t from,
                             int32_t to) {
    constexpr int32_t ahead = 8;
    uint32_t hashes[ahead] = {};
    for (int32_t i = from; i < to + ahead && !index.failed; ++i) {
        // Record i - ahead is inserted before record i takes its hash place.
        const int32_t position = i - ahead;
        if (position >= from) index_username_hashed(index, records, texts, position, hashes[position % ahead]);
        if (i >= to) continue;
        const char* username = username_of(records[i], texts);
        if (username == nullptr) continue;
        const uint32_t hash = hash_text(username);
        hashes[i % ahead] = hash;
        if (index.slots != nullptr) __builtin_prefetch(&index.slots[hash & (index.capacity - 1)]);
    }
}

// Indexes records[0, count) anew, in an index sized for `count` usernames
// at once (its slots are reused when they are that size), so it neither
// grows nor rehashes. When the slots cannot be had the index ends failed
// and lookups scan.
template <class Record>
void build_username_index(username_index& index, const Record* records, const char* texts, int32_t count) {
    prepare_username_index(index, count);
    index_usernames_between(index, records, texts, 0, count);
}

// The position of the first record of `username` among the first `count`
// records: through the index when it is usable, else by a scan in table
// order. -1 when there is none or `username` is null.
template <class Record>
int32_t find_username(const username_index& index, const Record* records, const char* texts, int32_t count,
                      const char* username) {
    if (username == nullptr) return -1;
    if (username_index_usable(index)) {
        uint32_t hash = hash_text(username);
        uint32_t mask = index.capacity - 1;
        for (uint32_t at = hash & mask;; at = (at + 1) & mask) {
            const username_slot& slot = index.slots[at];
            if (slot.position_plus_one == 0) return -1;
            int32_t position = slot.position_plus_one - 1;
            if (slot.hash == hash && position < count &&
                std::strcmp(username_of(records[position], texts), username) == 0) {
                return position;
            }
        }
    }
    for (int32_t i = 0; i < count; ++i) {
        const char* candidate = username_of(records[i], texts);
        if (candidate != nullptr && std::strcmp(candidate, username) == 0) return i;
    }
    return -1;
}

}  // namespace bx
