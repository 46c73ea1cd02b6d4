// Helpers for the session table tests: a login filled as the password check
// fills it, a table built record by record with chosen stamps, and client
// handles that are just distinct addresses.
#pragma once

#include <cstdint>
#include <string>

#include "plugin/plugin_state.h"
#include "session/client_session.h"
#include "session/session_table.h"
#include "util/alloc.h"
#include "util/text.h"

namespace bx_test {

// A distinct, never dereferenced client handle for each n.
inline const void* handle(uintptr_t n) { return reinterpret_cast<const void*>(n * 16 + 0x1000); }

// Claims a record for `client` and fills it as an accepted login does, with
// one feature; returns the record's index, or -1 when none was given.
// Without `stamp` the record keeps whatever last_use it had.
inline int32_t log_in(bx::session_table& table, const void* client, const std::string& username,
                      int64_t login_time = 100, bool stamp = true) {
    bx::client_session* record = bx::claim_session(table, client);
    if (record == nullptr) return -1;
    record->client = client;
    bx::copy_text(record->username, username.c_str());
    bx::string_list_release(record->features);
    bx::string_list_append(record->features, "feature");
    record->login_time = login_time;
    record->in_use = 1;
    if (stamp) bx::stamp_session(table, *record);
    return static_cast<int32_t>(record - table.records);
}

// Replaces `table` with `count` in-use records of user "built" (clients
// handle(1), handle(2), ...), record i stamped stamps[i], and exactly as much
// room as records, so the next growth must allocate.
inline void build_table(bx::session_table& table, const uint64_t* stamps, int32_t count) {
    bx::free_session_table(table);
    table.records = static_cast<bx::client_session*>(
        bx::mem_calloc(static_cast<size_t>(count), sizeof(bx::client_session)));
    table.capacity = count;
    table.count = count;
    for (int32_t i = 0; i < count; ++i) {
        table.records[i].client = handle(static_cast<uintptr_t>(i) + 1);
        bx::copy_text(table.records[i].username, "built");
        table.records[i].last_use = stamps[i];
        table.records[i].in_use = 1;
    }
}

// The plugin's table under its lock, as the plugin's checks and logins use it.
inline void drop_session(const void* client) {
    bx::lock_guard hold(bx::g_plugin.sessions_lock);
    bx::drop_client_session(bx::g_plugin.sessions, client);
}
inline bool copy_and_stamp_session(const void* client, const bx::client_report& report, bx::session_copy& copy) {
    bx::lock_guard hold(bx::g_plugin.sessions_lock);
    return bx::copy_and_stamp_session(bx::g_plugin.sessions, client, report, copy);
}

}  // namespace bx_test
