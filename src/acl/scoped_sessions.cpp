// The publish rule and the scope rules. Topic parsing works on pointers
// into the topic; grant names are formed in a fixed 256-byte buffer, and a
// longer name is cut and tested as cut. Nothing here allocates.
#include "acl/scoped_sessions.h"

#include <cstdio>
#include <cstring>

#include "acl/step_notes.h"
#include "acl/topic_root.h"
#include "acl/topic_text.h"
#include "acl/tree_context.h"
#include "acl/view_questions.h"
#include "util/text.h"

namespace bx {
namespace {

// The size counts the terminating NUL, so snprintf passes at most 255 characters of a grant name
// on to ask_grant.
constexpr size_t grant_name_size = 256;
// Each word keeps its trailing '/', so `sizeof word - 1` skips exactly the word: "states/" takes 8
// bytes with its NUL, and rest + 7 is the first level below it.
constexpr char inbox_word[] = "inbox/";
constexpr char states_word[] = "states/";
constexpr char logs_word[] = "logs/";
constexpr char public_word[] = "public/";
constexpr char private_word[] = "private/";

// The topic below the scope level, or null when the topic leaves the scope.
// A subscription may name every scope with '+'; reads never can, so what a
// wildcard subscription delivers is still checked scope by scope.
const char* strip_scope_level(const decision_view& view, const char* below_root) {
    if (is_subscription(view) && below_root[0] == '+' && below_root[1] == '/') return below_root + 2;
    const char* scope = view.session->scope_sid;
    size_t length = std::strlen(scope);
    // The '/' test keeps scope "ab" from matching "abc/x": below_root[2] is 'c', not '/', so the
    // topic leaves the scope.
    if (std::strncmp(below_root, scope, length) != 0 || below_root[length] != '/') return nullptr;
    return below_root + length + 1;
}

// Every failed rule in this file goes through here, so each deny records the rule that caused it.
verdict refuse(const decision_view& view, const char* words) {
    BX_NOTE_STEP(view, step_kind::rule, no_record, "rule: %s", words);
    return verdict::deny;
}

// A '+' level is only ever subscribed: what it delivers is read-checked.
verdict plus_level(const decision_view& view) {
    BX_NOTE_STEP(view, step_kind::rule, no_record, "rule: a + level is subscribed, never read");
    // A read of a topic holding '+' is denied. A subscription passes without any grant being
    // asked.
    return allow_if(is_subscription(view));
}

// brixview/SC/states/A/B: exactly two levels below "states/".
verdict decide_scoped_view(const decision_view& view, const char* rest) {
    const char* scope = view.session->scope_sid;
    BX_NOTE_STEP(view, step_kind::family, no_record, "family: relay scope %q, view states", scope);
    // For "states/A/B", first is "A/B", slash lands on its '/', and second is "B".
    if (!starts_with(rest, states_word)) return refuse(view, "a relay scope serves only states/A/B below the view root");
    const char* first = rest + sizeof states_word - 1;
    const char* slash = std::strchr(first, '/');
    // A missing second level ("states/A") or an empty first level ("states//B") is refused.
    if (slash == nullptr || slash == first) return refuse(view, "a relay scope serves only states/A/B below the view root");
    const char* second = slash + 1;
    size_t first_length = static_cast<size_t>(slash - first);
    // An empty second level ("states/A/") or a third level ("states/A/B/C") is refused.
    if (second[0] == '\0' || std::strchr(second, '/') != nullptr) {
        return refuse(view, "a relay scope serves only states/A/B below the view root");
    }
    // The first level is not NUL-terminated at the slash, so it is searched only up to
    // first_length.
    if (std::memchr(first, '#', first_length) != nullptr || std::strchr(second, '#') != nullptr) {
        return refuse(view, "a # in a relay scope's states topic is refused");
    }
    bool first_is_plus = first_length == 1 && first[0] == '+';
    // A '+' in either level is settled here, before any grant name is formed.
    if (first_is_plus || text_equals(second, "+")) return plus_level(view);
    char name[grant_name_size];
    // The `%.*s` precision is an int, so the length is capped before the cast. snprintf cuts the
    // whole name to the buffer anyway.
    int shown = first_length < grant_name_size ? static_cast<int>(first_length) : static_cast<int>(grant_name_size);
    // With scope "S1", first "A" and second "B", this gives "relay.S1.states.A.B".
    std::snprintf(name, sizeof name, "relay.%s.states.%.*s.%s", scope, shown, first, second);
    return allow_if(ask_grant(view, name, false));
}

// brixalert/SC/heartbeat, brixalert/SC/config and brixalert/SC/logs/<public|private>/leaf.
verdict decide_scoped_alert(const decision_view& view, const char* rest) {
    const char* scope = view.session->scope_sid;
    // decide_scope_sid has already limited the access to reads and subscriptions, so both of these
    // exact topics are open to either.
    if (text_equals(rest, "heartbeat") || text_equals(rest, "config")) {
        BX_NOTE_STEP(view, step_kind::family, no_record, "family: relay scope %q, alert %s", scope,
                     text_equals(rest, "heartbeat") ? "heartbeat" : "config");
        BX_NOTE_STEP(view, step_kind::rule, no_record, "rule: heartbeat and config are open in a relay scope");
        return verdict::allow;
    }
    BX_NOTE_STEP(view, step_kind::family, no_record, "family: relay scope %q, alert logs", scope);
    if (!starts_with(rest, logs_word)) {
        return refuse(view, "a relay scope serves only heartbeat, config and logs below the alert root");
    }
    const char* visibility = rest + sizeof logs_word - 1;
    bool is_public = false;
    const char* leaf = nullptr;
    if (starts_with(visibility, public_word)) {
        is_public = true;
        leaf = visibility + sizeof public_word - 1;
    } else if (starts_with(visibility, private_word)) {
        leaf = visibility + sizeof private_word - 1;
    } else {
        return refuse(view, "a relay scope's logs are public/LEAF or private/LEAF");
    }
    // A leaf is refused if it is empty, if it spans more than one level, or if it is exactly "#".
    if (leaf[0] == '\0' || std::strchr(leaf, '/') != nullptr || text_equals(leaf, "#")) {
        return refuse(view, "a relay scope's log leaf is one level, neither empty nor #");
    }
    if (text_equals(leaf, "+")) return plus_level(view);
    char name[grant_name_size];
    // With scope "S1" and "logs/public/x", this gives "relay.S1.logs.public.x".
    std::snprintf(name, sizeof name, "relay.%s.logs.%s.%s", scope, is_public ? "public" : "private", leaf);
    // Unlike the view path, which passes false, this passes whether the stream is public.
    return allow_if(ask_grant(view, name, is_public));
}

}  // namespace

verdict decide_publish_sid(const decision_view& view) {
    const char* sid = view.session->publish_sid;
    BX_NOTE_STEP(view, step_kind::client, no_record, "client: %q, publish sid %q: it may only publish into inbox/%q/",
                 session_user(view), sid, sid);
    // Any access that is not a write ends here, so a read or subscription never reaches the inbox
    // test.
    if (!is_write(view)) return refuse(view, "a publish-sid session never reads or subscribes");
    const char* topic = view.topic;
    if (!starts_with(topic, inbox_word)) return refuse(view, "the topic is not under the session's inbox");
    size_t length = std::strlen(sid);
    const char* below_inbox = topic + sizeof inbox_word - 1;
    // The trailing '/' is required, so sid "ab" does not own "inbox/abc/x".
    if (std::strncmp(below_inbox, sid, length) != 0 || below_inbox[length] != '/') {
        return refuse(view, "the topic is not under the session's inbox");
    }
    // "inbox/SID/" with an empty remainder is refused.
    if (below_inbox[length + 1] == '\0') return refuse(view, "nothing follows the inbox level");
    // The whole topic is scanned, so a wildcard inside the sid level is refused too.
    if (std::strpbrk(topic, "+#") != nullptr) return refuse(view, "a published topic holds no + or #");
    BX_NOTE_STEP(view, step_kind::rule, no_record, "rule: a publish into the session's own inbox");
    return verdict::allow;
}

verdict decide_scope_sid(const decision_view& view) {
    BX_NOTE_STEP(view, step_kind::client, no_record, "client: %q, scope sid %q: it reads only inside its relay scope",
                 session_user(view), view.session->scope_sid);
    // Any access kind other than read or subscribe is refused before the topic is parsed.
    if (view.access != access_kind::read && view.access != access_kind::subscribe) {
        return refuse(view, "a scope-sid session only reads and subscribes");
    }
    topic_root root = parse_topic_root(view.topic);
    if (root.root == service_root::none) return refuse(view, "a relay scope lies only under the service roots");
    const char* rest = strip_scope_level(view, root.second_level);
    if (rest == nullptr) return refuse(view, "the second level is not the session's scope");
    // Any root other than view reaching this line is the alert root, since none was refused above.
    return root.root == service_root::view ? decide_scoped_view(view, rest) : decide_scoped_alert(view, rest);
}

}  // namespace bx
