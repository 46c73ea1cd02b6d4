// username_index growth and hashing; see the header.
#include "snapshot/username_index.h"

#include "util/alloc.h"

namespace bx {

uint32_t hash_username(const char* username) {
    // FNV-1a: cheap, and usernames are short.
    uint32_t hash = 2166136261u;
    for (const unsigned char* at = reinterpret_cast<const unsigned char*>(username); *at != 0; ++at) {
        hash ^= *at;
        hash *= 16777619u;
    }
    return hash;
}

void release_username_index(username_index& index) {
    mem_free(index.slots);
    index = username_index{};
}

bool reserve_username_slot(username_index& index) {
    if (index.failed) return false;
    uint64_t needed = static_cast<uint64_t>(index.used) + 1;
    if (needed * 2 <= index.capacity) return true;
    uint64_t grown = index.capacity == 0 ? 64 : static_cast<uint64_t>(index.capacity) * 2;
    if (grown > (uint64_t{1} << 31)) {
        release_username_index(index);
        index.failed = true;
        return false;
    }
    auto* slots = static_cast<username_slot*>(mem_calloc(grown, sizeof(username_slot)));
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
    mem_free(index.slots);
    index.slots = slots;
    index.capacity = static_cast<uint32_t>(grown);
    return true;
}

}  // namespace bx
