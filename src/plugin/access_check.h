// The topic access check of every read, publish and subscribe: brings the
// snapshot and the server identity up to date, copies the identity and the
// client's session (each under its own lock, one at a time), and binds the
// decision's view to the process state.
#pragma once

#include "acl/access_kind.h"
#include "session/client_report.h"

namespace bx {

// Who keeps the server identity current: the check itself, fetching when
// it is due (a blocking exchange), or the broker's tick, in which case the
// check only reads the identity in force.
enum class identity_upkeep { fetch_in_check, fetched_elsewhere };

// Whether the access is allowed. `broker` is what the broker reports about
// the client now: a session that does not serve that client counts as none.
// Takes its own locks; call with no lock held. REQUIRES: topic not null.
bool access_check(access_kind access, const void* client, const char* topic, const client_report& broker,
                  identity_upkeep upkeep = identity_upkeep::fetch_in_check);

// access_check for the version 4 entry, as the broker's result code: the
// broker's access code is translated (an unknown one, or a null topic, is
// denied) and the broker is asked about the client only when a session is
// found to bind. Takes its own locks; call with no lock held.
int broker_access_result(int access, const void* client, const char* topic);

// The check of the version 5 module, whose tick polls the snapshot, carries
// out revocations and keeps the server identity, and whose disconnect and
// offline events drop a session when its client leaves: it decides as
// access_check with the state in force, without reading the clock, and
// takes a session found under the handle as the client's own. Takes its
// own locks; call with no lock held. REQUIRES: topic not null.
bool ticked_access_check(access_kind access, const void* client, const char* topic);
// ticked_access_check's answer as the broker's result code, so the broker's
// event can hand it on without a frame of its own.
int ticked_access_result(access_kind access, const void* client, const char* topic);

// Whether the client's live session holds the feature: the answer reflects
// the session as it is now, so one dropped or evicted since a check began
// holds nothing. Does not stamp the session. Takes sessions_lock.
bool live_session_holds(const void* client, const char* feature_name);

}  // namespace bx
