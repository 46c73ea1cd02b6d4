// The access check's entry and the plugin's binding of the decision view:
// snapshot questions run under snapshot_lock, one hold each, after the
// refresh when the decision asks for it; feature questions look the client's
// live session up under sessions_lock. The entry itself allocates nothing.
#include "plugin/access_check.h"

#include "acl/decision_view.h"
#include "authsvc/server_identity.h"
#include "grants/feature_check.h"
#include "plugin/plugin_state.h"
#include "plugin/snapshot_binding.h"
#include "session/session_table.h"

namespace bx {
namespace {

void visit_plugin_snapshot(void*, bool refresh_first, snapshot_question question, void* question_context) {
    if (refresh_first) refresh_plugin_snapshot(true);
    lock_guard hold(g_plugin.snapshot_lock);
    question(g_plugin.snapshot, question_context);
}

bool holds_feature(void* client, const char* feature_name) { return live_session_holds(client, feature_name); }

}  // namespace

bool live_session_holds(const void* client, const char* feature_name) {
    lock_guard hold(g_plugin.sessions_lock);
    const client_session* session = find_session(g_plugin.sessions, client);
    return session != nullptr && features_hold(session->features, feature_name);
}

bool access_check(access_kind access, const void* client, const char* topic, const client_report& broker) {
    refresh_plugin_snapshot(true);
    refresh_server_id(g_plugin.options.endpoint, g_plugin.identity, g_plugin.server_id_lock);
    char server_id[32];
    copy_server_id(g_plugin.identity, g_plugin.server_id_lock, server_id);
    session_copy session;  // read only when the client has a session
    bool has_session = false;
    {
        lock_guard hold(g_plugin.sessions_lock);
        // Also stamps the session, so checks count as use for the table's reuse.
        has_session = copy_and_stamp_session(g_plugin.sessions, client, broker, session);
    }
    const decision_view view{topic,
                             access,
                             has_session ? &session : nullptr,
                             server_id,
                             &g_plugin.options.protected_prefixes,
                             {visit_plugin_snapshot, nullptr},
                             {holds_feature, const_cast<void*>(client)},
                             nullptr};
    return decide_access(view);
}

}  // namespace bx
