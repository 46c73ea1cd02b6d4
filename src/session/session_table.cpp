// The session table's operations: lookup, claim, stamp, the revocation pair
// and the drops. The primitives run under the caller's hold of
// sessions_lock; drop_session and copy_and_stamp_session take it themselves.
#include "session/session_table.h"

#include <cstring>

#include "plugin/plugin_state.h"
#include "platform/lock.h"
#include "session/session_scan.h"
#include "util/alloc.h"
#include "util/grow_array.h"

namespace bx {
namespace {

// Releases the record's features and marks it free; its other fields stay
// until the slot is claimed and filled again.
void drop_record(client_session& record) {
    string_list_release(record.features);
    record.in_use = 0;
}

// Makes room for one more record; true when records[count] now exists.
bool append_record(session_table& table) {
    if (!grow_array(table.records, table.capacity, table.count + 1)) return false;
    ++table.count;
    return true;
}

}  // namespace

client_session* find_session(session_table& table, const void* client) {
    const int32_t index = scan_for_client(table, client);
    return index < 0 ? nullptr : &table.records[index];
}

client_session* claim_session(session_table& table, const void* client) {
    if (table.count == 0) return append_record(table) ? &table.records[0] : nullptr;

    // The client's own record wins over any free one, so a handle never
    // holds two records.
    int32_t index = scan_for_client(table, client);
    if (index < 0) index = scan_for_free(table);
    if (index < 0 && table.count < max_session_records && append_record(table)) {
        index = table.count - 1;
    }
    // Full, or memory ran out: the least recently used session gives way.
    if (index < 0) index = scan_for_least_recent(table);
    return &table.records[index];
}

void stamp_session(session_table& table, client_session& record) {
    record.last_use = ++table.use_counter;
}

bool has_session_logged_in_by(const session_table& table, const char* username, int64_t time) {
    if (username == nullptr) return false;
    for (int32_t i = 0; i < table.count; ++i) {
        const client_session& record = table.records[i];
        if (record.in_use && record.login_time <= time &&
            std::strcmp(record.username, username) == 0) {
            return true;
        }
    }
    return false;
}

void drop_user_sessions(session_table& table, const char* username) {
    if (username == nullptr) return;
    for (int32_t i = 0; i < table.count; ++i) {
        client_session& record = table.records[i];
        if (record.in_use && std::strcmp(record.username, username) == 0) drop_record(record);
    }
}

void drop_session(const void* client) {
    lock_guard hold(g_plugin.sessions_lock);
    client_session* record = find_session(g_plugin.sessions, client);
    if (record != nullptr) drop_record(*record);
}

bool copy_and_stamp_session(const void* client, session_copy& copy) {
    lock_guard hold(g_plugin.sessions_lock);
    client_session* record = find_session(g_plugin.sessions, client);
    if (record == nullptr) return false;
    std::memcpy(copy.username, record->username, sizeof copy.username);
    std::memcpy(copy.topic_id, record->topic_id, sizeof copy.topic_id);
    copy.features_absent = record->features_absent;
    std::memcpy(copy.scope_sid, record->scope_sid, sizeof copy.scope_sid);
    std::memcpy(copy.publish_sid, record->publish_sid, sizeof copy.publish_sid);
    stamp_session(g_plugin.sessions, *record);
    return true;
}

void free_session_table(session_table& table) {
    for (int32_t i = 0; i < table.count; ++i) string_list_release(table.records[i].features);
    mem_free(table.records);
    table.records = nullptr;
    table.count = 0;
    table.capacity = 0;
}

}  // namespace bx
