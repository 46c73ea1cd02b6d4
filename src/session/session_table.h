// Operations on the session table: lookup, claim, stamp, revocation pair,
// drops and the copy a check takes. They work on the table they are given
// and REQUIRE the caller to hold the lock that guards it (the plugin's
// sessions_lock).
#pragma once

#include <cstdint>
#include <type_traits>

#include "session/client_report.h"
#include "session/client_session.h"
#include "session/session_index.h"

namespace bx {

// REQUIRES: sessions_lock held. The first in-use record of `client`, or null.
client_session* find_session(session_table& table, const void* client);
// REQUIRES: sessions_lock held. The record a login of `client` fills: its
// own, the lowest free one, a new one, or the least recently used one; null
// only when the table is empty and cannot grow.
client_session* claim_session(session_table& table, const void* client);
// REQUIRES: sessions_lock held. Gives the record the next use_counter value.
void stamp_session(session_table& table, client_session& record);
// REQUIRES: sessions_lock held. Whether an in-use record of `username`
// logged in at or before `time`.
bool has_session_logged_in_by(const session_table& table, const char* username, int64_t time);
// REQUIRES: sessions_lock held. Drops every in-use record of `username`;
// how many it dropped.
int32_t drop_user_sessions(session_table& table, const char* username);
// REQUIRES: sessions_lock held. Drops the first in-use record of `client`,
// if any.
void drop_client_session(session_table& table, const void* client);

// REQUIRES: sessions_lock held. Copies the client's session and stamps it;
// false (and `copy` untouched) when the client has no session. A session
// that does not serve the client `report` describes is dropped and counts
// as none.
bool copy_and_stamp_session(session_table& table, const void* client, const client_report& report,
                            session_copy& copy);
// What an access check learnt of its client's session under one hold of
// sessions_lock.
struct session_probe {
    bool has_session;      // the client has a session that serves it
    bool cached;           // the session's cache answered: `allowed`
    bool allowed;
    int32_t slot;          // with a session: its record, for remember_decision
    uint64_t generation;   // and that record's generation
};

// REQUIRES: sessions_lock held. As copy_and_stamp_session, and first asks
// the session's decision cache for `key` (denials only when
// `use_cached_denials`): with a cached answer the copy is not taken.
session_probe probe_session(session_table& table, const void* client, const client_report& report,
                            const decision_key& key, bool use_cached_denials, session_copy& copy);
// REQUIRES: sessions_lock held. The first half of answer_from_cache: the
// client's slot when the index is current (nothing pending) and finds the
// client's record in use under it; otherwise -1, and nothing changed.
inline int32_t quick_session_slot(const session_table& table, const void* client) {
    const session_index* index = table.index;
    if (index == nullptr || index->pending != no_index_slot) return -1;
    const int32_t slot = index_find_client(*index, client);
    if (slot < 0) return -1;
    const client_session& record = table.records[slot];
    if (!record.in_use || record.client != client) return -1;
    return slot;
}

// REQUIRES: sessions_lock held since quick_session_slot gave `slot`. The
// second half of answer_from_cache: see there.
template <typename Report, typename Key, typename DenialsUsable>
inline bool answer_from_session(session_table& table, int32_t slot, const Report& report, const Key& key,
                                DenialsUsable cached_denials_usable, bool* allowed) {
    client_session& record = table.records[slot];
    bool found;
    if constexpr (std::is_invocable_r_v<decision_key, const Key&>) {
        found = find_cached_decision(record.decisions, key(), allowed);
    } else {
        found = find_cached_decision(record.decisions, key, allowed);
    }
    if (!found || !(*allowed || cached_denials_usable())) return false;
    // Last, as its compares call out: fewer values to keep across them.
    if constexpr (std::is_invocable_r_v<client_report, const Report&>) {
        if (!session_serves(record, report())) return false;
    } else {
        if (!session_serves(record, report)) return false;
    }
    record.last_use = ++table.use_counter;
    // The index found the slot in use under this client and nothing is
    // pending: the stamp is all that changes.
    table.index->stamps[slot] = record.last_use;
    return true;
}

// REQUIRES: sessions_lock held. The quick path of probe_session, inline
// for the check the cache answers: when the index is current and finds the
// client's record, the record serves the client the broker reports and its
// cache holds an answer for `key` that may be used (a denial only when
// `cached_denials_usable()` says so, asked only for a denial), stamps the
// record exactly as probe_session would, puts the answer in *allowed and
// returns true. Otherwise changes nothing and returns false; probe_session
// then answers. `report` is the broker's client_report, or a function that
// returns it, called only once a cached answer is found, so a check asks the
// broker about its client only when there is a session to bind.
// `key` is the key, or a function that builds it, called once the record
// is found, so the generations it reads are not held across the index's
// look-up.
template <typename Report, typename Key, typename DenialsUsable>
inline bool answer_from_cache(session_table& table, const void* client, const Report& report,
                              const Key& key, DenialsUsable cached_denials_usable, bool* allowed) {
    const int32_t slot = quick_session_slot(table, client);
    return slot >= 0 && answer_from_session(table, slot, report, key, cached_denials_usable, allowed);
}

// REQUIRES: sessions_lock held. Caches the answer decided for `key` in the
// session a probe found, when its record still holds that session (same
// generation).
void remember_decision(session_table& table, const session_probe& probe, const decision_key& key, bool allowed);

// No lock: for cleanup only. Releases every record and empties the table.
void free_session_table(session_table& table);

}  // namespace bx
