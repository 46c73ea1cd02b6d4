// The per-session decision cache; see the header.
#include "session/decision_cache.h"

#include <cstring>

namespace bx {

void store_cached_decision(decision_cache& cache, const decision_key& key, bool allowed) {
    // Empty or over-long topics are never stored.
    if (!decision_key_cached(key)) return;
    // A key of other generations empties the cache first, so all entries share its generations.
    if (cache.snapshot_generation != key.snapshot_generation ||
        cache.identity_generation != key.identity_generation) {
        clear_cached_decisions(cache);
        cache.snapshot_generation = key.snapshot_generation;
        cache.identity_generation = key.identity_generation;
    }
    cached_decision& entry = cache.entries[cache.next];
    cache.tags[cache.next] = decision_tag(key.topic_length, key.access);
    // With six entries, next runs from 0 to 5 and wraps, so the seventh store replaces the first.
    cache.next = static_cast<uint8_t>((cache.next + 1) % cached_decisions_per_session);
    entry.allowed = allowed ? 1 : 0;
    std::memcpy(entry.topic, key.topic, key.topic_length);
}

void clear_cached_decisions(decision_cache& cache) {
    // A zero tag never matches a key's tag, so the topic bytes may stay.
    for (uint16_t& tag : cache.tags) tag = 0;
    cache.next = 0;
}

}  // namespace bx
