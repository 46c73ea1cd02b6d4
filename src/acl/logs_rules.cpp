// Logs and ping rules. Grant names are "<family>.<public|private>.<leaf>",
// formed in a 128-byte buffer; a longer name is cut and tested as cut.
#include "acl/logs_rules.h"

#include <cstdio>

#include "acl/topic_text.h"
#include "grants/user_grants.h"
#include "util/text.h"

namespace bx {
namespace {

constexpr size_t grant_name_size = 128;

// Shared by both streams: the leaf must not be empty, and a wildcard leaf
// is a subscription to the whole stream, whose deliveries are read-checked.
verdict decide_stream_leaf(const access_context& call, const char* family, const char* visibility,
                           const char* leaf, bool default_answer, bool skip_question) {
    if (leaf[0] == '\0') return verdict::deny;
    if (call.access == access_subscribe && (text_equals(leaf, "+") || text_equals(leaf, "#"))) {
        return verdict::allow;
    }
    if (skip_question) return verdict::allow;
    char name[grant_name_size];
    std::snprintf(name, sizeof name, "%s.%s.%s", family, visibility, leaf);
    return allow_if(user_grant_check(call.session_copy.username, name, default_answer));
}

}  // namespace

bool is_logs_or_ping(const char* alert_rest) {
    return starts_with(alert_rest, "logs/") || starts_with(alert_rest, "ping/");
}

verdict apply_logs_rules(const access_context& call, const char* alert_rest) {
    if (!is_logs_or_ping(alert_rest)) return verdict::allow;
    const char* family = alert_rest[0] == 'l' ? "logs" : "pings";
    const char* below = alert_rest + 5;
    const session_copy& session = call.session_copy;
    if (starts_with(below, "public/")) {
        // Sessions the auth service gave no feature list keep open public streams.
        return decide_stream_leaf(call, family, "public", below + 7, true, session.features_absent != 0);
    }
    if (starts_with(below, "private/")) {
        return decide_stream_leaf(call, family, "private", below + 8, false, false);
    }
    return allow_if(session.topic_id[0] != '\0' && text_equals(below, session.topic_id));
}

}  // namespace bx
