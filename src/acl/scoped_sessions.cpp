// The publish rule and the scope rules. Topic parsing works on pointers
// into the topic; grant names are formed in a fixed 256-byte buffer, and a
// longer name is cut and tested as cut. Nothing here allocates.
#include "acl/scoped_sessions.h"

#include <cstdio>
#include <cstring>

#include "acl/topic_text.h"
#include "grants/user_grants.h"
#include "util/text.h"

namespace bx {
namespace {

constexpr size_t grant_name_size = 256;

// The topic below the scope level, or null when the topic leaves the scope.
// A subscription may name every scope with '+'; reads never can, so what a
// wildcard subscription delivers is still checked scope by scope.
const char* strip_scope_level(const access_context& call, const char* below_root) {
    if (call.access == access_subscribe && below_root[0] == '+' && below_root[1] == '/') return below_root + 2;
    const char* scope = call.session_copy.scope_sid;
    size_t length = std::strlen(scope);
    if (std::strncmp(below_root, scope, length) != 0 || below_root[length] != '/') return nullptr;
    return below_root + length + 1;
}

// brixview/SC/states/A/B: exactly two levels below "states/".
verdict decide_scoped_view(const access_context& call, const char* rest) {
    if (!starts_with(rest, "states/")) return verdict::deny;
    const char* first = rest + 7;
    const char* slash = std::strchr(first, '/');
    if (slash == nullptr || slash == first) return verdict::deny;
    const char* second = slash + 1;
    size_t first_length = static_cast<size_t>(slash - first);
    if (second[0] == '\0' || std::strchr(second, '/') != nullptr) return verdict::deny;
    if (std::memchr(first, '#', first_length) != nullptr || std::strchr(second, '#') != nullptr) {
        return verdict::deny;
    }
    bool first_is_plus = first_length == 1 && first[0] == '+';
    if (first_is_plus || text_equals(second, "+")) return allow_if(call.access == access_subscribe);
    char name[grant_name_size];
    int shown = first_length < grant_name_size ? static_cast<int>(first_length) : static_cast<int>(grant_name_size);
    std::snprintf(name, sizeof name, "relay.%s.states.%.*s.%s", call.session_copy.scope_sid, shown, first, second);
    return allow_if(user_grant_check(call.session_copy.username, name, false));
}

// brixalert/SC/heartbeat, brixalert/SC/config and brixalert/SC/logs/<public|private>/leaf.
verdict decide_scoped_alert(const access_context& call, const char* rest) {
    if (text_equals(rest, "heartbeat") || text_equals(rest, "config")) return verdict::allow;
    if (!starts_with(rest, "logs/")) return verdict::deny;
    const char* visibility = rest + 5;
    bool is_public = false;
    const char* leaf = nullptr;
    if (starts_with(visibility, "public/")) {
        is_public = true;
        leaf = visibility + 7;
    } else if (starts_with(visibility, "private/")) {
        leaf = visibility + 8;
    } else {
        return verdict::deny;
    }
    if (leaf[0] == '\0' || std::strchr(leaf, '/') != nullptr || text_equals(leaf, "#")) return verdict::deny;
    if (text_equals(leaf, "+")) return allow_if(call.access == access_subscribe);
    char name[grant_name_size];
    std::snprintf(name, sizeof name, "relay.%s.logs.%s.%s", call.session_copy.scope_sid,
                  is_public ? "public" : "private", leaf);
    return allow_if(user_grant_check(call.session_copy.username, name, is_public));
}

}  // namespace

verdict decide_publish_sid(const access_context& call) {
    if (call.access != access_write) return verdict::deny;
    const char* topic = call.topic;
    if (!starts_with(topic, "inbox/")) return verdict::deny;
    const char* sid = call.session_copy.publish_sid;
    size_t length = std::strlen(sid);
    const char* below_inbox = topic + 6;
    if (std::strncmp(below_inbox, sid, length) != 0 || below_inbox[length] != '/') return verdict::deny;
    if (below_inbox[length + 1] == '\0') return verdict::deny;
    return allow_if(std::strpbrk(topic, "+#") == nullptr);
}

verdict decide_scope_sid(const access_context& call) {
    if (call.access != access_read && call.access != access_subscribe) return verdict::deny;
    bool is_view = false;
    const char* below_root = nullptr;
    if (starts_with(call.topic, "brixalert/")) {
        below_root = call.topic + 10;
    } else if (starts_with(call.topic, "brixview/")) {
        below_root = call.topic + 9;
        is_view = true;
    } else {
        return verdict::deny;
    }
    const char* rest = strip_scope_level(call, below_root);
    if (rest == nullptr) return verdict::deny;
    return is_view ? decide_scoped_view(call, rest) : decide_scoped_alert(call, rest);
}

}  // namespace bx
