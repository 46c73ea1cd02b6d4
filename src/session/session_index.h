// The session table's indexes: a hash from client handle to in-use records,
// a hash from username to in-use records, a bitmap of free records, and the
// last_use of every record in a compact array. The session_table owns its
// index and sessions_lock guards it like the records. Each slot's entries
// mirror its record as of the last sync_index_slot for that slot, and its
// username as of the slot's coming into use or its last filling; the
// table's operations sync every record they change, and the one record
// claim_session hands out for filling is synced, username included, by the
// next operation (see mark_index_pending).
#pragma once

#include <cstdint>

#include "session/client_session.h"

namespace bx {

// The layout is here so that a check's look-up and stamp compile inline;
// only session_index.cpp and these inline functions touch the fields.
inline constexpr int32_t no_index_slot = -1;
// The stamp of a slot that is not in use: never smaller than a real one.
inline constexpr uint64_t free_stamp = ~static_cast<uint64_t>(0);

struct session_index_slot {
    const void* client;   // key the slot is hashed under while in use
    int32_t hash_next;
    uint32_t name_hash;   // hash of the username the slot is chained under
    int32_t name_prev;
    int32_t name_next;
    uint8_t in_use;
};

// A client chain's head: its first slot and that slot's client (null for
// an empty chain), so a look-up whose client heads its chain, the usual
// case, reads no slot.
struct session_index_bucket {
    const void* client;
    int32_t slot;
};

struct session_index {
    int32_t capacity;
    int32_t bucket_mask;
    int32_t pending;
    uint64_t level2;   // bit w: level1[w] is not zero
    session_index_slot* slots;
    uint64_t* stamps;  // per slot: last_use while in use, free_stamp while not
    session_index_bucket* buckets;
    int32_t* name_buckets;
    uint64_t* level1;  // bit b of word w: level0[w * 64 + b] is not zero
    uint64_t* level0;  // bit b of word w: slot w * 64 + b is free
};

// A handle's bucket: the upper half of the address times an odd constant
// (the golden ratio's), in which every bit of the address counts, masked.
inline uint32_t index_hash_client(const void* client, int32_t bucket_mask) {
    const uint64_t h = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(client)) * 0x9E3779B97F4A7C15ULL;
    return static_cast<uint32_t>(h >> 32) & static_cast<uint32_t>(bucket_mask);
}

// REQUIRES: sessions_lock held. A new index of records 0 .. count - 1,
// covering `capacity` slots; null when memory is short or the table is too
// large for the index.
session_index* build_session_index(const session_table& table);
// Releases the index; null is allowed.
void free_session_index(session_index* index);

// The number of slots the index covers.
int32_t indexed_capacity(const session_index& index);

// REQUIRES: sessions_lock held; slot < table.count. Makes the slot's
// entries match the record: in use under its client and last_use, or free.
void sync_index_slot(session_index& index, const client_session& record, int32_t slot);
// REQUIRES: sessions_lock held; slot < table.count. The stamp's quick
// path: when the slot is indexed in use under the record's client and is
// not pending, stores the record's last_use as the slot's stamp and returns
// true. False when any of that does not hold; the caller then syncs the
// slot.
inline bool index_restamp(session_index& index, const client_session& record, int32_t slot) {
    if (slot < 0 || slot >= index.capacity || index.pending == slot || !record.in_use) return false;
    const session_index_slot& s = index.slots[slot];
    if (!s.in_use || s.client != record.client) return false;
    index.stamps[slot] = record.last_use;
    return true;
}
// REQUIRES: sessions_lock held. Remembers that the caller may fill `slot`
// before the next operation, which then syncs it.
void mark_index_pending(session_index& index, int32_t slot);
// REQUIRES: sessions_lock held. Syncs the slot marked pending, if any.
void sync_pending_slot(session_index& index, const client_session* records);

// REQUIRES: sessions_lock held. The lowest in-use slot indexed under
// `client`, or -1.
// Chains are kept in ascending slot order: the first match is the lowest.
inline int32_t index_find_client(const session_index& index, const void* client) {
    const session_index_bucket& bucket = index.buckets[index_hash_client(client, index.bucket_mask)];
    // An empty chain's client is null and its slot -1, which is also the
    // answer for a null client.
    if (bucket.client == client) return bucket.slot;
    int32_t slot = bucket.slot;
    while (slot != no_index_slot && index.slots[slot].client != client) slot = index.slots[slot].hash_next;
    return slot;
}
// REQUIRES: sessions_lock held. sync_pending_slot, then index_find_client:
// a check's look-up in one call.
inline int32_t index_sync_and_find_client(session_index& index, const client_session* records,
                                          const void* client) {
    if (index.pending != no_index_slot) sync_pending_slot(index, records);
    return index_find_client(index, client);
}
// REQUIRES: sessions_lock held. The lowest free slot, or -1.
int32_t index_lowest_free(const session_index& index);
// REQUIRES: sessions_lock held. The in-use slot with the smallest last_use
// (ties to the lowest slot), or -1 when none is in use. Scans every slot's
// stamp: for a login into a full table only.
int32_t index_least_recent(const session_index& index);
// REQUIRES: sessions_lock held. The in-use slots indexed under the hash of
// `username`, in no particular order: every in-use record of that username
// is among them, and so may be records of other usernames, which the caller
// tells apart. The first, or -1; then the one after `slot`, or -1.
int32_t index_first_of_user(const session_index& index, const char* username);
int32_t index_next_of_user(const session_index& index, int32_t slot);

}  // namespace bx
