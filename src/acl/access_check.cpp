// The entry of the access check: brings the snapshot and the server
// identity up to date, copies the identity and the client's session (each
// under its own lock, one at a time), and dispatches by session kind.
// Allocates nothing itself.
#include "acl/access_check.h"

#include "acl/access_context.h"
#include "acl/scoped_sessions.h"
#include "acl/service_tree.h"
#include "acl/verdict.h"
#include "authsvc/server_identity.h"
#include "session/session_table.h"
#include "snapshot/snapshot_refresh.h"

namespace bx {
namespace {

// A session with both sids is held to its inbox alone.
verdict decide_access(const access_context& call) {
    if (call.has_session && call.session_copy.publish_sid[0] != '\0') return decide_publish_sid(call);
    if (call.has_session && call.session_copy.scope_sid[0] != '\0') return decide_scope_sid(call);
    return decide_service_tree(call);
}

}  // namespace

int access_check(int access, const void* client, const char* topic, const client_report& broker) {
    if (topic == nullptr) return access_denied;
    refresh_snapshot(true);
    refresh_server_id();
    access_context call;
    call.topic = topic;
    call.access = access;
    call.client = client;
    copy_server_id(call.server_id_copy);
    // Also stamps the session, so checks count as use for the table's reuse.
    call.has_session = copy_and_stamp_session(client, broker, call.session_copy);
    return verdict_result(decide_access(call));
}

}  // namespace bx
