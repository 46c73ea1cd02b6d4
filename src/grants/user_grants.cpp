// A user's grants and exclusions from the first F record of the user in the
// permission snapshot. snapshot_lock guards the records; each question holds
// it for its whole scan, pattern tests and their scratch memory included.
#include "grants/user_grants.h"

#include <cstring>

#include "grants/grant_pattern.h"
#include "platform/lock.h"
#include "plugin/plugin_state.h"
#include "snapshot/snapshot_lookup.h"
#include "util/text.h"

namespace bx {
namespace {

// The branch name is formed in a buffer of this size; longer ones are cut.
constexpr size_t branch_name_size = 128;

// REQUIRES: snapshot_lock held, since `patterns` lives in the snapshot.
// A grouped grant that cannot be tried for want of memory does not match.
bool any_pattern_matches(const string_list& patterns, const char* grant_name) {
    for (int32_t i = 0; i < patterns.count; ++i) {
        if (grant_match_alternation(patterns.items[i], grant_name)) return true;
    }
    return false;
}

// REQUIRES: snapshot_lock held. A grouped exclusion that cannot be tried for
// want of memory counts as matching: exhausted memory must never turn an
// excluded name into a granted one.
bool any_exclusion_applies(const string_list& exclusions, const char* grant_name) {
    for (int32_t i = 0; i < exclusions.count; ++i) {
        bool no_memory = false;
        if (grant_match_alternation(exclusions.items[i], grant_name, &no_memory) || no_memory) return true;
    }
    return false;
}

}  // namespace

bool user_grant_check(const char* username, const char* grant_name, bool default_answer) {
    if (grant_name == nullptr) return false;
    lock_guard hold(g_plugin.snapshot_lock);
    const user_grants* record = find_user_grants(g_plugin.snapshot, username);
    if (record == nullptr) return false;
    if (any_exclusion_applies(record->exclusions, grant_name)) return false;
    if (any_pattern_matches(record->grants, grant_name)) return true;
    return default_answer;
}

bool user_grant_check_branch(const char* username, const char* grant_name, bool default_answer) {
    if (grant_name == nullptr) return false;
    char branch_name[branch_name_size];
    copy_text(branch_name, grant_name);
    size_t length = std::strlen(branch_name);
    copy_text(branch_name + length, sizeof branch_name - length, "._");

    // Asking with default true first finds the exclusions (and a missing F
    // record); asking with default false then finds the grants. The snapshot
    // may be reloaded between the questions; later ones see the new one.
    if (!user_grant_check(username, grant_name, true)) return false;
    if (!user_grant_check(username, branch_name, true)) return false;
    if (user_grant_check(username, grant_name, false)) return true;
    return user_grant_check(username, branch_name, false) || default_answer;
}

}  // namespace bx
