// The session table's indexes; see the header. sessions_lock is held by
// every caller.
//
// All the structures live in one heap block sized for the table's
// capacity, so building is a single allocation and growing the table means
// building anew.
//
// - Hash: buckets of singly linked chains through the slots, keyed by the
//   client handle. A chain may hold several slots of one handle when the
//   records say so; lookups return the lowest, as the scan would. Each
//   bucket also holds its first slot's client, so a look-up of the client
//   that heads its chain reads no slot.
// - Free bitmap in three levels (slots, words of slots, words of words), so
//   the lowest free slot is three count-trailing-zeros away.
// - Stamps: a compact array of every slot's last_use (all ones while the
//   slot is free). A stamp only stores the counter there; the least
//   recently used slot, wanted only when a login finds the table full, is
//   found by scanning the array for the smallest stamp (ties to the lowest
//   slot), which is the order of a scan over the records.
// - Users: buckets of doubly linked chains of the in-use slots, keyed by the
//   username, so a revocation visits only the sessions whose username hashes
//   alike. A record's username only changes when the record is handed out
//   for filling, so it is hashed again only then (and when a slot comes into
//   use), not at every stamp.
#include "session/session_index.h"

#include <bit>
#include <cstddef>
#include <cstring>

#include "util/alloc.h"
#include "util/text.h"

namespace bx {

namespace {

// One top-level word of 64 bits, each over 64 words of 64 slots.
constexpr int32_t max_indexed_slots = 64 * 64 * 64;

size_t round_up8(size_t size) { return (size + 7) & ~static_cast<size_t>(7); }

}  // namespace

namespace {

void mark_free(session_index& index, int32_t slot) {
    const uint32_t s = static_cast<uint32_t>(slot);
    index.level0[s >> 6] |= 1ULL << (s & 63);
    index.level1[s >> 12] |= 1ULL << ((s >> 6) & 63);
    index.level2 |= 1ULL << (s >> 12);
}

void mark_taken(session_index& index, int32_t slot) {
    const uint32_t s = static_cast<uint32_t>(slot);
    index.level0[s >> 6] &= ~(1ULL << (s & 63));
    if (index.level0[s >> 6] != 0) return;
    index.level1[s >> 12] &= ~(1ULL << ((s >> 6) & 63));
    if (index.level1[s >> 12] != 0) return;
    index.level2 &= ~(1ULL << (s >> 12));
}

// The bucket's copy of its first slot's client, after the chain changed.
void sync_bucket_head(session_index& index, session_index_bucket& bucket) {
    bucket.client = bucket.slot != no_index_slot ? index.slots[bucket.slot].client : nullptr;
}

// Keeps each client chain in ascending slot order, so a look-up's first
// match is the lowest slot of its client. Chains are a few slots long.
void hash_insert(session_index& index, int32_t slot) {
    session_index_bucket& bucket = index.buckets[index_hash_client(index.slots[slot].client, index.bucket_mask)];
    int32_t* link = &bucket.slot;
    while (*link != no_index_slot && *link < slot) link = &index.slots[*link].hash_next;
    index.slots[slot].hash_next = *link;
    *link = slot;
    sync_bucket_head(index, bucket);
}

void hash_remove(session_index& index, int32_t slot) {
    session_index_bucket& bucket = index.buckets[index_hash_client(index.slots[slot].client, index.bucket_mask)];
    int32_t* link = &bucket.slot;
    while (*link != no_index_slot && *link != slot) link = &index.slots[*link].hash_next;
    if (*link == slot) *link = index.slots[slot].hash_next;
    index.slots[slot].hash_next = no_index_slot;
    sync_bucket_head(index, bucket);
}

void name_insert(session_index& index, int32_t slot, const char* username) {
    session_index_slot& s = index.slots[slot];
    s.name_hash = hash_text(username);
    int32_t& head = index.name_buckets[s.name_hash & static_cast<uint32_t>(index.bucket_mask)];
    s.name_prev = no_index_slot;
    s.name_next = head;
    if (head != no_index_slot) index.slots[head].name_prev = slot;
    head = slot;
}

void name_remove(session_index& index, int32_t slot) {
    session_index_slot& s = index.slots[slot];
    if (s.name_prev != no_index_slot) {
        index.slots[s.name_prev].name_next = s.name_next;
    } else {
        index.name_buckets[s.name_hash & static_cast<uint32_t>(index.bucket_mask)] = s.name_next;
    }
    if (s.name_next != no_index_slot) index.slots[s.name_next].name_prev = s.name_prev;
    s.name_prev = no_index_slot;
    s.name_next = no_index_slot;
}

}  // namespace

session_index* build_session_index(const session_table& table) {
    const int32_t capacity = table.capacity;
    if (capacity <= 0 || capacity > max_indexed_slots || table.count > capacity) return nullptr;
    int32_t buckets = 1;
    while (buckets < capacity) buckets *= 2;
    const size_t words0 = (static_cast<size_t>(capacity) + 63) / 64;
    const size_t words1 = (words0 + 63) / 64;

    const size_t slots_at = round_up8(sizeof(session_index));
    const size_t stamps_at = slots_at + round_up8(sizeof(session_index_slot) * capacity);
    const size_t buckets_at = stamps_at + sizeof(uint64_t) * capacity;
    const size_t name_buckets_at = buckets_at + sizeof(session_index_bucket) * buckets;
    const size_t level1_at = name_buckets_at + round_up8(sizeof(int32_t) * buckets);
    const size_t level0_at = level1_at + sizeof(uint64_t) * words1;
    const size_t total = level0_at + sizeof(uint64_t) * words0;

    unsigned char* block = static_cast<unsigned char*>(mem_calloc(1, total));
    if (block == nullptr) return nullptr;

    session_index* index = reinterpret_cast<session_index*>(block);
    index->capacity = capacity;
    index->bucket_mask = buckets - 1;
    index->pending = no_index_slot;
    index->slots = reinterpret_cast<session_index_slot*>(block + slots_at);
    index->stamps = reinterpret_cast<uint64_t*>(block + stamps_at);
    index->buckets = reinterpret_cast<session_index_bucket*>(block + buckets_at);
    index->name_buckets = reinterpret_cast<int32_t*>(block + name_buckets_at);
    index->level1 = reinterpret_cast<uint64_t*>(block + level1_at);
    index->level0 = reinterpret_cast<uint64_t*>(block + level0_at);
    for (int32_t b = 0; b < buckets; ++b) {
        index->buckets[b] = {nullptr, no_index_slot};
        index->name_buckets[b] = no_index_slot;
    }

    for (int32_t i = 0; i < capacity; ++i) {
        session_index_slot& s = index->slots[i];
        s.hash_next = no_index_slot;
        s.name_prev = no_index_slot;
        s.name_next = no_index_slot;
        index->stamps[i] = free_stamp;
        if (i >= table.count) continue;
        const client_session& record = table.records[i];
        if (!record.in_use) {
            mark_free(*index, i);
            continue;
        }
        s.in_use = 1;
        s.client = record.client;
        index->stamps[i] = record.last_use;
        hash_insert(*index, i);
        name_insert(*index, i, record.username);
    }
    return index;
}

void free_session_index(session_index* index) { mem_free(index); }

int32_t indexed_capacity(const session_index& index) { return index.capacity; }

void sync_index_slot(session_index& index, const client_session& record, int32_t slot) {
    if (slot < 0 || slot >= index.capacity) return;
    session_index_slot& s = index.slots[slot];
    if (!record.in_use) {
        if (s.in_use) {
            hash_remove(index, slot);
            name_remove(index, slot);
            s.in_use = 0;
            index.stamps[slot] = free_stamp;
        }
        // Also the way a newly handed-out slot enters the bitmap.
        mark_free(index, slot);
        return;
    }
    if (!s.in_use) {
        mark_taken(index, slot);
        s.in_use = 1;
        s.client = record.client;
        index.stamps[slot] = record.last_use;
        hash_insert(index, slot);
        name_insert(index, slot, record.username);
        return;
    }
    if (s.client != record.client) {
        hash_remove(index, slot);
        s.client = record.client;
        hash_insert(index, slot);
    }
    index.stamps[slot] = record.last_use;
}


void mark_index_pending(session_index& index, int32_t slot) { index.pending = slot; }

void sync_pending_slot(session_index& index, const client_session* records) {
    if (index.pending == no_index_slot) return;
    const int32_t slot = index.pending;
    index.pending = no_index_slot;
    // The record was filled anew, perhaps for another user while staying in
    // use (an eviction or the same client logging in again).
    if (index.slots[slot].in_use && records[slot].in_use) {
        name_remove(index, slot);
        name_insert(index, slot, records[slot].username);
    }
    sync_index_slot(index, records[slot], slot);
}



int32_t index_lowest_free(const session_index& index) {
    if (index.level2 == 0) return no_index_slot;
    const int32_t w1 = std::countr_zero(index.level2);
    const int32_t w0 = w1 * 64 + std::countr_zero(index.level1[w1]);
    return w0 * 64 + std::countr_zero(index.level0[w0]);
}

int32_t index_least_recent(const session_index& index) {
    // Free slots hold the largest stamp, so they win only when no slot is in
    // use; strictly smaller only, so equal stamps go to the lowest slot.
    int32_t best = no_index_slot;
    uint64_t best_stamp = free_stamp;
    for (int32_t slot = 0; slot < index.capacity; ++slot) {
        if (index.stamps[slot] < best_stamp) {
            best_stamp = index.stamps[slot];
            best = slot;
        }
    }
    if (best == no_index_slot) {
        // Every slot in use carries the largest stamp, or none is in use.
        for (int32_t slot = 0; slot < index.capacity; ++slot) {
            if (index.slots[slot].in_use) return slot;
        }
    }
    return best;
}

int32_t index_first_of_user(const session_index& index, const char* username) {
    return index.name_buckets[hash_text(username) & static_cast<uint32_t>(index.bucket_mask)];
}

int32_t index_next_of_user(const session_index& index, int32_t slot) { return index.slots[slot].name_next; }

}  // namespace bx
