// decision_view: everything one access decision reads, made explicit. The
// plugin binds it to its process state under its locks, the command-line
// tool to what it loaded, the tests to what they built; the decision is the
// same code for all of them. The view lives on the caller's stack for one
// decision and owns nothing.
#pragma once

#include "acl/access_kind.h"
#include "acl/decision_steps.h"
#include "session/client_session.h"
#include "snapshot/permission_snapshot.h"
#include "util/string_list.h"

namespace bx {

// A question put to the snapshot in force. It runs while the binding holds
// the snapshot still (the plugin: snapshot_lock), so it must neither keep
// pointers into the snapshot nor take a lock.
using snapshot_question = void (*)(const permission_snapshot& snapshot, void* question_context);

// Where the snapshot's answers come from.
struct snapshot_source {
    // Runs `question` on the snapshot in force. With `refresh_first` the
    // binding first brings the snapshot up to date (the plugin also carries
    // out queued revocations then).
    void (*visit)(void* context, bool refresh_first, snapshot_question question, void* question_context);
    void* context;
};

// Where the session's features come from. The plugin asks the client's live
// session, which may have gone since the decision began.
struct feature_source {
    bool (*holds)(void* context, const char* feature_name);
    void* context;
};

struct decision_view {
    const char* topic;                       // never null
    access_kind access;
    const session_copy* session;             // null: the client has no session
    const char* server_id;                   // empty: no identity known
    const string_list* protected_prefixes;   // fixed while the decision runs
    snapshot_source snapshot;
    feature_source features;
    const step_recorder* recorder;           // null: steps are not recorded
};

// Whether the access is allowed. Takes no lock itself; the sources take
// what their binding needs, one question at a time.
bool decide_access(const decision_view& view);

}  // namespace bx
