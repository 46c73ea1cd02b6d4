// View rules. States grant names are "states.<first level>.<the rest>",
// formed in a 256-byte buffer; a longer name is cut and tested as cut.
// Wildcard subscriptions pass here because every message they deliver is
// checked again as a read.
#include "acl/view_rules.h"

#include <cstdio>
#include <cstring>

#include "acl/step_notes.h"
#include "acl/topic_text.h"
#include "acl/tree_context.h"
#include "acl/view_questions.h"
#include "util/text.h"

namespace bx {
namespace {

// The size includes the NUL, so a formed name keeps at most 255 characters.
constexpr size_t grant_name_size = 256;
constexpr char private_feed_word[] = "feed/private/";
constexpr char states_word[] = "states/";

verdict apply_private_feed_rules(const decision_view& view, const char* rest) {
    // For a subscription to "brixview/feed/private/#", rest is "#" and it passes. A read of the
    // same topic is no subscription, so it goes on to the feature question.
    if (is_subscription(view) && opens_with_wildcard(rest)) {
        BX_NOTE_STEP(view, step_kind::rule, no_record,
                     "rule: a wildcard subscription to the private feed; each delivery is checked as a read");
        return verdict::allow;
    }
    // The feature is asked before the rule is noted, so the record shows the feature step first.
    bool held = ask_feature(view, "feed.private");
    BX_NOTE_STEP(view, step_kind::rule, no_record, "rule: the private feed needs the feature feed.private");
    return allow_if(held);
}

verdict apply_states_rules(const decision_view& view, const char* rest) {
    bool subscribing = is_subscription(view);
    if (subscribing && opens_with_wildcard(rest)) {
        BX_NOTE_STEP(view, step_kind::rule, no_record,
                     "rule: a wildcard subscription to states; each delivery is checked as a read");
        return verdict::allow;
    }
    const char* slash = std::strchr(rest, '/');
    // Three cases are refused here: "door" (no slash), "/7" (an empty first level) and "door/"
    // (nothing below the first level).
    if (slash == nullptr || slash == rest || slash[1] == '\0') {
        BX_NOTE_STEP(view, step_kind::rule, no_record, "rule: a states topic needs a first level and a rest below it");
        return verdict::deny;
    }
    if (subscribing && opens_with_wildcard(slash + 1)) {
        BX_NOTE_STEP(view, step_kind::rule, no_record,
                     "rule: a wildcard subscription below a states level; each delivery is checked as a read");
        return verdict::allow;
    }
    size_t first_length = static_cast<size_t>(slash - rest);
    // shown bounds the first level to the buffer for the %.*s precision. For "door/7/open",
    // first_length is 4 and the name is "states.door.7/open"; slashes below the first level are
    // kept.
    int shown = first_length < grant_name_size ? static_cast<int>(first_length) : static_cast<int>(grant_name_size);
    char name[grant_name_size];
    std::snprintf(name, sizeof name, "states.%.*s.%s", shown, rest, slash + 1);
    // With default false, a user whose F line names no pattern for the name is denied.
    return allow_if(ask_grant(view, name, false));
}

}  // namespace

verdict apply_view_rules(const decision_view& view, const char* view_rest) {
    // Only the exact "status" is matched here. "status/x" falls through and is allowed by the
    // open-subtree rule below.
    if (text_equals(view_rest, "status")) {
        BX_NOTE_STEP(view, step_kind::rule, no_record, "rule: status is open");
        return verdict::allow;
    }
    if (starts_with(view_rest, private_feed_word)) {
        // sizeof private_feed_word - 1 is 13, the length of "feed/private/", so the rules see only
        // the text below it.
        return apply_private_feed_rules(view, view_rest + sizeof private_feed_word - 1);
    }
    if (!starts_with(view_rest, states_word)) {
        BX_NOTE_STEP(view, step_kind::rule, no_record, "rule: view subtrees other than the private feed and states are open");
        return verdict::allow;
    }
    return apply_states_rules(view, view_rest + sizeof states_word - 1);
}

}  // namespace bx
