// Actions rules. R is the text below "actions/"; TID is the session's topic
// id, which names the client's own action topic.
#include "acl/actions_rules.h"

#include <cstring>

#include "acl/step_notes.h"
#include "acl/topic_text.h"
#include "acl/view_questions.h"
#include "util/text.h"

namespace bx {
namespace {

// The trailing slash is part of the prefix, so "actions" alone or "actionsX" is not in the family,
// and skipping sizeof - 1 (8) bytes lands on the first byte after the slash.
constexpr char actions_word[] = "actions/";
constexpr const char response_suffix[] = "/response";
// sizeof counts the terminating NUL, so this is 9, the visible length of "/response".
constexpr size_t response_suffix_length = sizeof response_suffix - 1;

// Passes only for exactly the topic id followed by "/response". With topic id "abc",
// "abc/response" passes, while "abcd/response" fails because the text after the first 3 bytes is
// "d/response". An empty topic id never passes, so a session without one may publish nothing below
// actions.
bool is_own_response_topic(const char* rest, const char* topic_id) {
    size_t length = std::strlen(topic_id);
    return length > 0 && std::strncmp(rest, topic_id, length) == 0 && text_equals(rest + length, response_suffix);
}

// The length test comes first so the subtraction never points before `rest`. "response" (8 bytes)
// fails, while "x/response" and even "/response" itself pass.
bool ends_with_response(const char* rest) {
    size_t length = std::strlen(rest);
    return length >= response_suffix_length && text_equals(rest + length - response_suffix_length, response_suffix);
}

// What neither the public nor the private stream decides: the client's own
// action topic, or any response topic for a session holding "*".
verdict apply_actions_tail(tree_context& tree, const char* rest) {
    const decision_view& view = tree.view;
    const char* topic_id = view.session->topic_id;
    // Only reads and subscriptions reach here, because writes return earlier. An exact match of
    // the own topic id is allowed without any grant or feature question.
    if (topic_id[0] != '\0' && text_equals(rest, topic_id)) {
        BX_NOTE_STEP(view, step_kind::rule, no_record, "rule: actions/%q is the client's own action topic", topic_id);
        return verdict::allow;
    }
    // Neither the own topic nor a response topic, so the access is denied. The two notes differ
    // only in whether there is a topic id to name.
    if (!ends_with_response(rest)) {
        if (topic_id[0] != '\0') {
            BX_NOTE_STEP(view, step_kind::rule, no_record,
                         "rule: below actions only public, private, the client's own topic id (%q) and responses are served",
                         topic_id);
        } else {
            BX_NOTE_STEP(view, step_kind::rule, no_record,
                         "rule: below actions only public, private, the client's own topic id (none) and responses are served");
        }
        return verdict::deny;
    }
    // Asks the feature source, which may consult a live session. The note is recorded whatever the
    // answer.
    bool star = session_has_star(tree);
    BX_NOTE_STEP(view, step_kind::rule, no_record, "rule: only a session holding the feature * reads others' responses");
    return allow_if(star);
}

}  // namespace

bool is_actions(const char* alert_rest) { return starts_with(alert_rest, actions_word); }

verdict apply_actions_rules(tree_context& tree) {
    const decision_view& view = tree.view;
    // REQUIRES: is_actions(tree.alert_rest). Otherwise this would skip bytes that are not
    // "actions/".
    const char* rest = tree.alert_rest + sizeof actions_word - 1;
    const char* topic_id = view.session->topic_id;
    // Writes are settled first. Even "public" or "private" is refused for publishing unless it is
    // the client's own response topic.
    if (is_write(view)) {
        bool own = is_own_response_topic(rest, topic_id);
        if (topic_id[0] != '\0') {
            BX_NOTE_STEP(view, step_kind::rule, no_record, "rule: a client publishes only its own response, actions/%q/response",
                         topic_id);
        } else {
            BX_NOTE_STEP(view, step_kind::rule, no_record,
                         "rule: a client publishes only its own response, actions/(no topic id)/response");
        }
        return allow_if(own);
    }
    // A subscription to a stream needs no grant here. Each message it delivers later goes through
    // this check again as a read, and then meets the grant question below.
    if (is_subscription(view)) {
        if (text_equals(rest, "public") || text_equals(rest, "private")) {
            BX_NOTE_STEP(view, step_kind::rule, no_record,
                         "rule: the public and private action streams are open to subscribers; each delivery is checked as a read");
            return verdict::allow;
        }
        return apply_actions_tail(tree, rest);
    }
    // Reads of the two streams are decided by a grant question alone. Anything else falls to the
    // shared tail.
    if (text_equals(rest, "public")) return allow_if(ask_grant_branch(view, "actions.public", true));
    if (text_equals(rest, "private")) return allow_if(ask_grant_branch(view, "actions.private", false));
    return apply_actions_tail(tree, rest);
}

}  // namespace bx
