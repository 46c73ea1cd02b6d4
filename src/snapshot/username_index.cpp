// username_index sizing and growth; see the header.
#include "snapshot/username_index.h"

#include <cstring>

#include "util/alloc.h"

namespace bx {

namespace {

size_t slot_bytes(uint64_t capacity) { return sizeof(username_slot) * static_cast<size_t>(capacity); }

}  // namespace

void release_username_index(username_index& index) {
    mem_free_large(index.slots, slot_bytes(index.capacity));
    index = username_index{};
}

// The smallest power of two from 64 up that is at least twice `entries`, capped at 2^31 so it fits
// in uint32_t: 100 entries double 64 to 128, then to 256, since 256 >= 200.
uint32_t username_index_capacity_for(int32_t entries) {
    uint64_t capacity = 64;
    while (capacity < static_cast<uint64_t>(entries) * 2 && capacity < (uint64_t{1} << 31)) capacity *= 2;
    return static_cast<uint32_t>(capacity);
}

void prepare_username_index(username_index& index, int32_t expected) {
    const uint32_t capacity = username_index_capacity_for(expected > 0 ? expected : 0);
    // Slots of exactly the wanted size are zeroed and reused, which also clears an index that
    // failed before.
    if (index.slots != nullptr && index.capacity == capacity) {
        std::memset(index.slots, 0, sizeof(username_slot) * capacity);
        index.used = 0;
        index.failed = false;
        return;
    }
    // Releasing resets `failed` as well; with no usernames expected the index stays without slots,
    // and the first reserve then allocates 64.
    release_username_index(index);
    if (expected <= 0) return;
    index.slots = static_cast<username_slot*>(mem_calloc_large(slot_bytes(capacity)));
    if (index.slots != nullptr) {
        index.capacity = capacity;
    } else {
        index.failed = true;
    }
}

bool reserve_username_slot(username_index& index) {
    if (index.failed) return false;
    uint64_t needed = static_cast<uint64_t>(index.used) + 1;
    // The load stays at most one half: at capacity 64 with 32 used, 33 * 2 = 66 > 64, so the slots
    // double to 128.
    if (needed * 2 <= index.capacity) return true;
    uint64_t grown = index.capacity == 0 ? 64 : static_cast<uint64_t>(index.capacity) * 2;
    // Past 2^31 slots, or when memory is short, the index is dropped and marked failed, so lookups
    // fall back to a scan.
    if (grown > (uint64_t{1} << 31)) {
        release_username_index(index);
        index.failed = true;
        return false;
    }
    auto* slots = static_cast<username_slot*>(mem_calloc_large(slot_bytes(grown)));
    if (slots == nullptr) {
        release_username_index(index);
        index.failed = true;
        return false;
    }
    // Each username is held once, so rehashing needs only the stored hashes.
    uint32_t mask = static_cast<uint32_t>(grown) - 1;
    for (uint32_t i = 0; i < index.capacity; ++i) {
        const username_slot& old = index.slots[i];
        if (old.position_plus_one == 0) continue;
        uint32_t at = old.hash & mask;
        while (slots[at].position_plus_one != 0) at = (at + 1) & mask;
        slots[at] = old;
    }
    mem_free_large(index.slots, slot_bytes(index.capacity));
    index.slots = slots;
    index.capacity = static_cast<uint32_t>(grown);
    return true;
}

}  // namespace bx
