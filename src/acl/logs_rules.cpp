// Logs and ping rules. Grant names are "<family>.<public|private>.<leaf>",
// formed in a 128-byte buffer; a longer name is cut and tested as cut.
#include "acl/logs_rules.h"

#include <cstdio>

#include "acl/step_notes.h"
#include "acl/topic_text.h"
#include "acl/tree_context.h"
#include "acl/view_questions.h"
#include "util/text.h"

namespace bx {
namespace {

constexpr size_t grant_name_size = 128;
constexpr char logs_word[] = "logs/";
constexpr char ping_word[] = "ping/";
// "logs/" and "ping/" are both 5 bytes, so one length skips either family word.
constexpr size_t family_word_length = sizeof logs_word - 1;
constexpr char public_word[] = "public/";
constexpr char private_word[] = "private/";

// Shared by both streams: the leaf must not be empty, and a wildcard leaf
// is a subscription to the whole stream, whose deliveries are read-checked.
verdict decide_stream_leaf(const decision_view& view, const char* family, const char* visibility,
                           const char* leaf, bool default_answer, bool skip_question) {
    // A topic such as "logs/public/" reaches here with an empty leaf.
    if (leaf[0] == '\0') {
        BX_NOTE_STEP(view, step_kind::rule, no_record, "rule: an empty %s leaf is refused", visibility);
        return verdict::deny;
    }
    // Only subscriptions get this. A read or write whose leaf is literally "+" or "#" goes on to
    // the grant question with that leaf.
    if (is_subscription(view) && (text_equals(leaf, "+") || text_equals(leaf, "#"))) {
        BX_NOTE_STEP(view, step_kind::rule, no_record,
                     "rule: a wildcard leaf subscribes to the whole %s stream; each delivery is checked as a read",
                     visibility);
        return verdict::allow;
    }
    // Checked after the empty and wildcard tests, so those refusals and allowances still apply to
    // sessions without a feature list.
    if (skip_question) {
        BX_NOTE_STEP(view, step_kind::rule, no_record,
                     "rule: the auth service gave the session no feature list, so public streams are open");
        return verdict::allow;
    }
    char name[grant_name_size];
    // "ping/public/x" becomes "pings.public.x". A name longer than 127 bytes is cut by snprintf
    // and asked as cut.
    std::snprintf(name, sizeof name, "%s.%s.%s", family, visibility, leaf);
    return allow_if(ask_grant(view, name, default_answer));
}

}  // namespace

bool is_logs_or_ping(const char* alert_rest) {
    return starts_with(alert_rest, logs_word) || starts_with(alert_rest, ping_word);
}

verdict apply_logs_rules(const decision_view& view, const char* alert_rest) {
    // Any alert subtree outside logs and ping is allowed here without a question.
    if (!is_logs_or_ping(alert_rest)) {
        BX_NOTE_STEP(view, step_kind::rule, no_record, "rule: alert subtrees other than actions, logs and ping are open");
        return verdict::allow;
    }
    // is_logs_or_ping has already passed, so a first byte other than 'l' can only be "ping/". The
    // grant family is then spelled "pings".
    const char* family = alert_rest[0] == 'l' ? "logs" : "pings";
    const char* below = alert_rest + family_word_length;
    const session_copy& session = *view.session;
    if (starts_with(below, public_word)) {
        // Sessions the auth service gave no feature list keep open public streams.
        return decide_stream_leaf(view, family, "public", below + sizeof public_word - 1, true,
                                  session.features_absent != 0);
    }
    if (starts_with(below, private_word)) {
        return decide_stream_leaf(view, family, "private", below + sizeof private_word - 1, false, false);
    }
    // This is an exact match only: with topic id "abc", "logs/abc" is allowed and "logs/abc/x" is
    // not. An empty topic id never matches.
    bool own = session.topic_id[0] != '\0' && text_equals(below, session.topic_id);
    if (own) {
        BX_NOTE_STEP(view, step_kind::rule, no_record, "rule: %s/%q is the client's own topic", family,
                     session.topic_id);
    } else if (session.topic_id[0] != '\0') {
        BX_NOTE_STEP(view, step_kind::rule, no_record,
                     "rule: below %s only public/, private/ and the client's own topic id (%q) are served", family,
                     session.topic_id);
    } else {
        BX_NOTE_STEP(view, step_kind::rule, no_record,
                     "rule: below %s only public/, private/ and the client's own topic id (none) are served", family);
    }
    return allow_if(own);
}

}  // namespace bx
