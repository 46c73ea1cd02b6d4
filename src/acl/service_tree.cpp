// The dispatcher of the service topic tree: the guards, the stripping of the
// two service roots, and the routing by session kind and access kind to one
// rule family per subtree. In short, for a client without a session (A), a
// logged-in client (L) and a plugin-key user whose key step passed (K):
//
//   topic below the root               A               L                    K
//   outside both roots                 deny            deny                 deny
//   alert "actions/"                   deny            actions rules        actions rules
//   alert "logs/"|"ping/" + "public"   s only          s; r: logs; w: deny  r,s: logs; w: deny
//   alert other "logs/"|"ping/"        deny            r,s: logs; w: deny   r,s: logs; w: deny
//   alert, any other subtree           s only          r,s; w: deny         r,s; w: deny
//   view "status"                      s only          r,s; w: deny         r,s; w: deny
//   view "feed/"                       deny            r,s: feed steps      r,s: feed steps
//   view "states/" or other subtree    deny            r,s: view rules      r,s: view rules
#include "acl/service_tree.h"

#include "acl/access_rules.h"
#include "acl/actions_rules.h"
#include "acl/key_topics.h"
#include "acl/logs_rules.h"
#include "acl/protected_prefixes.h"
#include "acl/topic_guards.h"
#include "acl/topic_root.h"
#include "acl/topic_text.h"
#include "acl/tree_context.h"
#include "acl/view_rules.h"
#include "util/text.h"

namespace bx {
namespace {

bool is_actions(const char* alert_rest) { return starts_with(alert_rest, "actions/"); }
bool is_feed(const char* view_rest) { return starts_with(view_rest, "feed/"); }

// Feed topics (reads and subscriptions only): operator rules first, then
// protected prefixes, then the ordinary view rules.
verdict run_feed_steps(tree_context& tree) {
    const access_context& call = tree.call;
    verdict outcome = check_access_rules(call.topic, call.access, call.session_copy.username);
    if (outcome != verdict::go_on) return outcome;
    // "*" matters only to a protected read; skip the question otherwise.
    bool star = !is_subscription(call) && has_protected_prefixes() && session_has_star(tree);
    outcome = check_protected_prefixes(call.topic, call.access, star, call.server_id_copy);
    if (outcome != verdict::go_on) return outcome;
    return apply_view_rules(call, tree.view_rest);
}

// Subscriptions of clients without a session and of ordinary logged-in
// clients.
verdict route_subscription(tree_context& tree) {
    bool logged_in = tree.call.has_session;
    if (const char* rest = tree.alert_rest) {
        if (is_logs_or_ping(rest)) {
            if (text_equals(rest + 5, "public")) return verdict::allow;
            return logged_in ? apply_logs_rules(tree.call, rest) : verdict::deny;
        }
        if (is_actions(rest)) return logged_in ? apply_actions_rules(tree) : verdict::deny;
        return verdict::allow;
    }
    if (const char* rest = tree.view_rest) {
        if (text_equals(rest, "status")) return verdict::allow;
        if (!logged_in) return verdict::deny;
        return is_feed(rest) ? run_feed_steps(tree) : apply_view_rules(tree.call, rest);
    }
    return verdict::deny;
}

// Reads and writes of logged-in clients, and every access of plugin-key
// users.
verdict route_read_write(tree_context& tree) {
    bool writing = is_write(tree.call);
    if (const char* rest = tree.alert_rest) {
        if (is_actions(rest)) return apply_actions_rules(tree);
        if (writing) return verdict::deny;
        return apply_logs_rules(tree.call, rest);
    }
    if (const char* rest = tree.view_rest) {
        if (writing) return verdict::deny;
        return is_feed(rest) ? run_feed_steps(tree) : apply_view_rules(tree.call, rest);
    }
    return verdict::deny;
}

}  // namespace

verdict decide_service_tree(const access_context& call) {
    if (is_inbox_topic(call.topic)) return verdict::deny;
    if (is_foreign_server_topic(call.topic, call.server_id_copy)) return verdict::deny;
    if (names_server_while_identity_unknown(call.topic, call.server_id_copy)) return verdict::deny;
    tree_context tree{call, strip_topic_root(call.topic, "brixalert", call.server_id_copy),
                      strip_topic_root(call.topic, "brixview", call.server_id_copy), false, false};
    if (!call.has_session) return is_subscription(call) ? route_subscription(tree) : verdict::deny;
    if (is_plugin_key_user(call.session_copy.username)) {
        if (check_key_topics(call.session_copy.username, call.topic) == verdict::deny) return verdict::deny;
        return route_read_write(tree);
    }
    return is_subscription(call) ? route_subscription(tree) : route_read_write(tree);
}

}  // namespace bx
