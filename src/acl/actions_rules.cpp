// Actions rules. R is the text below "actions/"; TID is the session's topic
// id, which names the client's own action topic.
#include "acl/actions_rules.h"

#include <cstring>

#include "acl/topic_text.h"
#include "grants/user_grants.h"

namespace bx {
namespace {

constexpr const char response_suffix[] = "/response";
constexpr size_t response_suffix_length = sizeof response_suffix - 1;

bool is_own_response_topic(const char* rest, const char* topic_id) {
    size_t length = std::strlen(topic_id);
    return length > 0 && std::strncmp(rest, topic_id, length) == 0 && text_equals(rest + length, response_suffix);
}

bool ends_with_response(const char* rest) {
    size_t length = std::strlen(rest);
    return length >= response_suffix_length && text_equals(rest + length - response_suffix_length, response_suffix);
}

// What neither the public nor the private stream decides: the client's own
// action topic, or any response topic for a session holding "*".
verdict apply_actions_tail(tree_context& tree, const char* rest) {
    const char* topic_id = tree.call.session_copy.topic_id;
    if (topic_id[0] != '\0' && text_equals(rest, topic_id)) return verdict::allow;
    return allow_if(ends_with_response(rest) && session_has_star(tree));
}

}  // namespace

verdict apply_actions_rules(tree_context& tree) {
    const access_context& call = tree.call;
    const char* rest = tree.alert_rest + 8;
    if (is_write(call)) return allow_if(is_own_response_topic(rest, call.session_copy.topic_id));
    if (is_subscription(call)) {
        if (text_equals(rest, "public") || text_equals(rest, "private")) return verdict::allow;
        return apply_actions_tail(tree, rest);
    }
    const char* username = call.session_copy.username;
    if (text_equals(rest, "public")) return allow_if(user_grant_check_branch(username, "actions.public", true));
    if (text_equals(rest, "private")) return allow_if(user_grant_check_branch(username, "actions.private", false));
    return apply_actions_tail(tree, rest);
}

}  // namespace bx
