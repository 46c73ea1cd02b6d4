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

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace bx {

// Topics longer than this are not cached; the decision answers them.
inline constexpr size_t cached_topic_max = 61;
inline constexpr int32_t cached_decisions_per_session = 6;

struct cached_decision {
    uint8_t topic_length;          // 0: the entry is empty
    uint8_t access;                // the access kind's value
    uint8_t allowed;               // 1: allowed; 0: denied
    char topic[cached_topic_max];  // topic_length bytes, not terminated
};

struct decision_cache {
    uint64_t snapshot_generation;  // what every entry was decided from
    uint64_t identity_generation;
    cached_decision entries[cached_decisions_per_session];
    uint8_t next;                  // the entry the next store replaces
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

// The key of `topic` (never null); its length is measured only as far as
// an entry could hold it. Inline: every check builds one.
inline decision_key make_decision_key(const char* topic, uint8_t access, uint64_t snapshot_generation,
                                      uint64_t identity_generation) {
    return decision_key{topic, strnlen(topic, cached_topic_max + 1), access, snapshot_generation,
                        identity_generation};
}
inline bool decision_key_cached(const decision_key& key) {
    return key.topic_length > 0 && key.topic_length <= cached_topic_max;
}

// The cached answer for `key` into *allowed; false when there is none.
bool find_cached_decision(const decision_cache& cache, const decision_key& key, bool* allowed);
// Remembers the answer decided for `key`, replacing the oldest entry; a key
// of other generations than the cache's empties the cache first. Nothing
// happens for a key that is not cached.
void store_cached_decision(decision_cache& cache, const decision_key& key, bool allowed);
void clear_cached_decisions(decision_cache& cache);

}  // namespace bx
