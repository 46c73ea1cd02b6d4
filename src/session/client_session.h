// The records of the session table: one client_session per slot, the table
// that holds them with the use counter and its index, and the session_copy
// that the access check takes. sessions_lock guards every session_table, its
// records and its index.
#pragma once

#include <cstdint>

#include "session/decision_cache.h"
#include "util/string_list.h"

namespace bx {

struct client_session {
    const void* client;        // the broker's client handle; the record's key
    char* client_id;           // owned copy of the broker's client id at login;
                               // null when the broker offers none or not in use
    char username[256];        // login username, cut to 255
    char topic_id[128];        // from the auth answer, cut to 127; may be empty
    uint8_t features_absent;   // 1 when the answer had no "features" string
    char scope_sid[32];        // cut to 31; empty when none
    char publish_sid[32];      // cut to 31; empty when none
    string_list features;      // owned feature names; empty when not in use
    uint64_t last_use;         // use_counter value of the last login or check
    int64_t login_time;        // calendar seconds of the login that filled it
    uint8_t in_use;            // 1 while the record holds a live session
    // Set anew from the table's counter whenever the record is claimed for
    // a login or dropped, so a value names one session of one slot.
    uint64_t generation;
    decision_cache decisions;  // emptied with each new generation
};

struct session_index;

struct session_table {
    client_session* records;   // owned; null while the table is empty
    int32_t count;             // records handed out since last emptied
    int32_t capacity;          // records allocated (grow_array)
    uint64_t use_counter;      // raised by one at every stamp; never reset
    session_index* index;      // owned lookup aid; null when none could be built
    uint64_t generations;      // raised by one at every claim and drop
    uint64_t evicted;          // live sessions given way to a new login; never reset
    int32_t live;              // records in use: raised where a record is filled, lowered at its drop
};

// The fields of a session that the access check works on, copied under
// sessions_lock so a decision never sees a session change half-way.
struct session_copy {
    char username[256];
    char topic_id[128];
    uint8_t features_absent;
    char scope_sid[32];
    char publish_sid[32];
};

// The most records the table ever holds.
inline constexpr int32_t max_session_records = 65536;

}  // namespace bx
