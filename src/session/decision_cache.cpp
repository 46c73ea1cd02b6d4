// The per-session decision cache; see the header.
#include "session/decision_cache.h"

#include <cstring>

namespace bx {

bool find_cached_decision(const decision_cache& cache, const decision_key& key, bool* allowed) {
    if (!decision_key_cached(key) || cache.snapshot_generation != key.snapshot_generation ||
        cache.identity_generation != key.identity_generation) {
        return false;
    }
    for (const cached_decision& entry : cache.entries) {
        if (entry.topic_length == key.topic_length && entry.access == key.access &&
            std::memcmp(entry.topic, key.topic, key.topic_length) == 0) {
            *allowed = entry.allowed != 0;
            return true;
        }
    }
    return false;
}

void store_cached_decision(decision_cache& cache, const decision_key& key, bool allowed) {
    if (!decision_key_cached(key)) return;
    if (cache.snapshot_generation != key.snapshot_generation ||
        cache.identity_generation != key.identity_generation) {
        clear_cached_decisions(cache);
        cache.snapshot_generation = key.snapshot_generation;
        cache.identity_generation = key.identity_generation;
    }
    cached_decision& entry = cache.entries[cache.next];
    cache.next = static_cast<uint8_t>((cache.next + 1) % cached_decisions_per_session);
    entry.topic_length = static_cast<uint8_t>(key.topic_length);
    entry.access = key.access;
    entry.allowed = allowed ? 1 : 0;
    std::memcpy(entry.topic, key.topic, key.topic_length);
}

void clear_cached_decisions(decision_cache& cache) {
    for (cached_decision& entry : cache.entries) entry.topic_length = 0;
    cache.next = 0;
}

}  // namespace bx
