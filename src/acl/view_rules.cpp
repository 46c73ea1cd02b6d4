// View rules. States grant names are "states.<first level>.<the rest>",
// formed in a 256-byte buffer; a longer name is cut and tested as cut.
// Wildcard subscriptions pass here because every message they deliver is
// checked again as a read.
#include "acl/view_rules.h"

#include <cstdio>
#include <cstring>

#include "acl/topic_text.h"
#include "grants/feature_check.h"
#include "grants/user_grants.h"
#include "util/text.h"

namespace bx {
namespace {

constexpr size_t grant_name_size = 256;

verdict apply_private_feed_rules(const access_context& call, const char* rest) {
    if (call.access == access_subscribe && opens_with_wildcard(rest)) return verdict::allow;
    return allow_if(feature_check(call.client, "feed.private"));
}

verdict apply_states_rules(const access_context& call, const char* rest) {
    bool subscribing = call.access == access_subscribe;
    if (subscribing && opens_with_wildcard(rest)) return verdict::allow;
    const char* slash = std::strchr(rest, '/');
    if (slash == nullptr || slash == rest || slash[1] == '\0') return verdict::deny;
    if (subscribing && opens_with_wildcard(slash + 1)) return verdict::allow;
    size_t first_length = static_cast<size_t>(slash - rest);
    int shown = first_length < grant_name_size ? static_cast<int>(first_length) : static_cast<int>(grant_name_size);
    char name[grant_name_size];
    std::snprintf(name, sizeof name, "states.%.*s.%s", shown, rest, slash + 1);
    return allow_if(user_grant_check(call.session_copy.username, name, false));
}

}  // namespace

verdict apply_view_rules(const access_context& call, const char* view_rest) {
    if (text_equals(view_rest, "status")) return verdict::allow;
    if (starts_with(view_rest, "feed/private/")) return apply_private_feed_rules(call, view_rest + 13);
    if (!starts_with(view_rest, "states/")) return verdict::allow;
    return apply_states_rules(call, view_rest + 7);
}

}  // namespace bx
