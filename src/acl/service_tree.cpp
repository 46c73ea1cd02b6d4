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
#include "acl/step_notes.h"
#include "acl/topic_guards.h"
#include "acl/topic_root.h"
#include "acl/topic_text.h"
#include "acl/tree_context.h"
#include "acl/view_rules.h"
#include "util/text.h"

namespace bx {
namespace {

constexpr char feed_word[] = "feed/";
constexpr size_t family_word_length = 5;  // "logs/" and "ping/"

bool is_feed(const char* view_rest) { return starts_with(view_rest, feed_word); }

verdict refuse(const decision_view& view, const char* words) {
    BX_NOTE_STEP(view, step_kind::rule, no_record, "rule: %s", words);
    return verdict::deny;
}

void note_family(const tree_context& tree) {
    const decision_view& view = tree.view;
    if (view.recorder == nullptr) return;
    if (const char* rest = tree.alert_rest) {
        if (is_logs_or_ping(rest)) {
            BX_NOTE_STEP(view, step_kind::family, no_record, "family: alert %s", rest[0] == 'l' ? "logs" : "pings");
        } else if (is_actions(rest)) {
            BX_NOTE_STEP(view, step_kind::family, no_record, "family: alert actions");
        } else {
            BX_NOTE_STEP(view, step_kind::family, no_record, "family: alert, another subtree");
        }
    } else if (const char* rest = tree.view_rest) {
        const char* family = text_equals(rest, "status") ? "status"
                             : is_feed(rest)             ? "feed"
                             : starts_with(rest, "states/") ? "states"
                                                            : "another subtree";
        BX_NOTE_STEP(view, step_kind::family, no_record, "family: view %s", family);
    } else {
        BX_NOTE_STEP(view, step_kind::family, no_record, "family: outside the service roots");
    }
}

// Protected prefixes: a subscription passes, any other access needs "*".
verdict check_protected_prefixes(tree_context& tree) {
    const decision_view& view = tree.view;
    int32_t prefix = protecting_prefix(*view.protected_prefixes, view.topic, view.server_id);
    if (prefix < 0) return verdict::go_on;
    const char* text = view.protected_prefixes->items[prefix];
    if (is_subscription(view)) {
        BX_NOTE_STEP(view, step_kind::protected_prefix, no_record,
                     "protected prefix %q: a subscription passes; each delivery is checked as a read", text);
        return verdict::allow;
    }
    BX_NOTE_STEP(view, step_kind::protected_prefix, no_record,
                 "protected prefix %q: only a session holding the feature * reads it", text);
    return allow_if(session_has_star(tree));
}

// Feed topics (reads and subscriptions only): operator rules first, then
// protected prefixes, then the ordinary view rules.
verdict run_feed_steps(tree_context& tree) {
    verdict outcome = check_access_rules(tree.view);
    if (outcome != verdict::go_on) return outcome;
    outcome = check_protected_prefixes(tree);
    if (outcome != verdict::go_on) return outcome;
    return apply_view_rules(tree.view, tree.view_rest);
}

// Subscriptions of clients without a session and of ordinary logged-in
// clients.
verdict route_subscription(tree_context& tree) {
    const decision_view& view = tree.view;
    bool logged_in = view.session != nullptr;
    if (const char* rest = tree.alert_rest) {
        if (is_logs_or_ping(rest)) {
            if (text_equals(rest + family_word_length, "public")) {
                BX_NOTE_STEP(view, step_kind::rule, no_record, "rule: the public stream itself is open to subscribers");
                return verdict::allow;
            }
            return logged_in ? apply_logs_rules(view, rest)
                             : refuse(view, "a client without a session subscribes only to open topics");
        }
        if (is_actions(rest)) {
            return logged_in ? apply_actions_rules(tree)
                             : refuse(view, "a client without a session subscribes only to open topics");
        }
        BX_NOTE_STEP(view, step_kind::rule, no_record, "rule: alert subtrees other than actions, logs and ping are open to subscribers");
        return verdict::allow;
    }
    if (const char* rest = tree.view_rest) {
        if (text_equals(rest, "status")) {
            BX_NOTE_STEP(view, step_kind::rule, no_record, "rule: status is open to subscribers");
            return verdict::allow;
        }
        if (!logged_in) return refuse(view, "a client without a session subscribes only to open topics");
        return is_feed(rest) ? run_feed_steps(tree) : apply_view_rules(view, rest);
    }
    return refuse(view, "only the service roots are served");
}

// Reads and writes of logged-in clients, and every access of plugin-key
// users.
verdict route_read_write(tree_context& tree) {
    const decision_view& view = tree.view;
    bool writing = is_write(view);
    if (const char* rest = tree.alert_rest) {
        if (is_actions(rest)) return apply_actions_rules(tree);
        if (writing) return refuse(view, "below the alert root only the client's own action response is published");
        return apply_logs_rules(view, rest);
    }
    if (const char* rest = tree.view_rest) {
        if (writing) return refuse(view, "nothing below the view root is published");
        return is_feed(rest) ? run_feed_steps(tree) : apply_view_rules(view, rest);
    }
    return refuse(view, "only the service roots are served");
}

void note_client(const decision_view& view) {
    if (view.recorder == nullptr) return;
    if (view.session == nullptr) {
        BX_NOTE_STEP(view, step_kind::client, no_record, "client: no session");
    } else if (is_plugin_key_user(session_user(view))) {
        BX_NOTE_STEP(view, step_kind::client, no_record, "client: %q, a plugin-key user held to its S line",
                     session_user(view));
    } else {
        BX_NOTE_STEP(view, step_kind::client, no_record, "client: %q, logged in", session_user(view));
    }
}

}  // namespace

verdict decide_service_tree(const decision_view& view) {
    note_client(view);
    if (is_inbox_topic(view.topic)) {
        BX_NOTE_STEP(view, step_kind::guard, no_record, "guard: inbox topics belong to publish-sid sessions");
        return verdict::deny;
    }
    const topic_root root = parse_topic_root(view.topic);
    if (is_foreign_server_level(root.second_level, view.server_id)) {
        BX_NOTE_STEP(view, step_kind::guard, no_record,
                     "guard: the second level names another broker's server (this one is %q)", view.server_id);
        return verdict::deny;
    }
    if (names_server_level_while_identity_unknown(root.second_level, view.server_id)) {
        BX_NOTE_STEP(view, step_kind::guard, no_record,
                     "guard: the server identity is unknown, so no topic naming a server level is served");
        return verdict::deny;
    }
    const char* below = root.root != service_root::none ? below_server_level(root.second_level, view.server_id)
                                                        : nullptr;
    tree_context tree{view, root.root == service_root::alert ? below : nullptr,
                      root.root == service_root::view ? below : nullptr, false, false};
    if (view.session == nullptr) {
        note_family(tree);
        if (!is_subscription(view)) return refuse(view, "a client without a session only subscribes");
        return route_subscription(tree);
    }
    if (is_plugin_key_user(session_user(view))) {
        if (check_key_topics(view) == verdict::deny) return verdict::deny;
        note_family(tree);
        return route_read_write(tree);
    }
    note_family(tree);
    return is_subscription(view) ? route_subscription(tree) : route_read_write(tree);
}

}  // namespace bx
