// Operations on the session table: lookup, claim, stamp, revocation pair,
// drops and the copy a check takes. They work on the table they are given
// and REQUIRE the caller to hold the lock that guards it (the plugin's
// sessions_lock).
#pragma once

#include <cstdint>

#include "session/client_report.h"
#include "session/client_session.h"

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
// No lock: for cleanup only. Releases every record and empties the table.
void free_session_table(session_table& table);

}  // namespace bx
