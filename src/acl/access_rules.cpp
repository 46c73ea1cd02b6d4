// check_access_rules. The matching rule's template is copied before
// snapshot_lock is left, because a reload may replace the records as soon
// as the lock is free; the grant question then takes the lock itself.
#include "acl/access_rules.h"

#include "acl/grant_template.h"
#include "acl/topic_filter.h"
#include "grants/user_grants.h"
#include "plugin/plugin_state.h"
#include "snapshot/snapshot_refresh.h"
#include "util/alloc.h"

namespace bx {
namespace {

bool is_candidate(const access_rule& rule, int access) {
    return (rule.access == -1 || rule.access == access) && rule.filter != nullptr && rule.grant_template != nullptr;
}

// The first candidate rule matching the topic, with its captures.
struct matched_rule {
    bool found;
    char* template_copy;  // heap; null when found but the copy failed
    bool is_public;
};

// The '+' wildcards a successful match has passed: all of them up to the
// first '#', which ends the match.
int32_t wildcards_passed(const char* filter) {
    int32_t count = 0;
    for (const char* c = filter; *c != '\0' && *c != '#'; ++c) count += *c == '+' ? 1 : 0;
    return count;
}

// REQUIRES: snapshot_lock held.
matched_rule find_matching_rule(const permission_snapshot& snapshot, const char* topic, int access,
                                string_list& captures) {
    for (int32_t i = 0; i < snapshot.rules.count; ++i) {
        const access_rule& rule = snapshot.rules.records[i];
        if (!is_candidate(rule, access)) continue;
        clear_captures(captures);
        if (!topic_filter_match(rule.filter, topic, &captures)) continue;
        // A capture left out for want of memory would shift every later
        // placeholder onto the wrong text and ask for another grant: the
        // rule denies instead, as for a template that cannot be copied.
        if (captures.count != wildcards_passed(rule.filter)) return {true, nullptr, rule.is_public};
        return {true, mem_strdup(rule.grant_template), rule.is_public};
    }
    return {false, nullptr, false};
}

}  // namespace

verdict check_access_rules(const char* topic, int access, const char* username) {
    refresh_snapshot(true);
    string_list captures{};
    matched_rule rule{};
    {
        lock_guard hold(g_plugin.snapshot_lock);
        rule = find_matching_rule(g_plugin.snapshot, topic, access, captures);
    }
    if (!rule.found) {
        string_list_release(captures);
        return verdict::go_on;
    }
    char* grant_name = rule.template_copy != nullptr ? expand_grant_template(rule.template_copy, captures) : nullptr;
    mem_free(rule.template_copy);
    string_list_release(captures);
    if (grant_name == nullptr) return verdict::deny;
    bool granted = user_grant_check(username, grant_name, rule.is_public);
    mem_free(grant_name);
    return allow_if(granted);
}

}  // namespace bx
