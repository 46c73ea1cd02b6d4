// A user's grants and exclusions from the first F record of the user in the
// snapshot given. The caller keeps the snapshot still for the whole
// question, pattern tests and their scratch memory included.
#include "grants/user_grants.h"

#include <cstring>

#include "grants/grant_pattern.h"
#include "snapshot/snapshot_lookup.h"
#include "util/text.h"

namespace bx {
namespace {

// The first grant that matches, or -1; *text receives it. A grouped grant
// that cannot be tried for want of memory does not match.
int32_t matching_pattern(text_list_walk patterns, const char* grant_name, const char** text) {
    int32_t i = 0;
    for (const char* pattern = patterns.next(); pattern != nullptr; pattern = patterns.next(), ++i) {
        if (grant_match_alternation(pattern, grant_name)) {
            *text = pattern;
            return i;
        }
    }
    return -1;
}

// The first exclusion that applies, or -1; *text receives it. A grouped
// exclusion that cannot be tried for want of memory counts as matching (and
// sets *no_memory): exhausted memory must never turn an excluded name into a
// granted one.
int32_t applying_exclusion(text_list_walk exclusions, const char* grant_name, bool* no_memory, const char** text) {
    int32_t i = 0;
    for (const char* pattern = exclusions.next(); pattern != nullptr; pattern = exclusions.next(), ++i) {
        if (grant_match_alternation(pattern, grant_name, no_memory) || *no_memory) {
            *text = pattern;
            return i;
        }
    }
    return -1;
}

bool decide(grant_reason* why, grant_reason reason, bool answer) {
    if (why != nullptr) *why = reason;
    return answer;
}

}  // namespace

bool user_grant_check(const permission_snapshot& snapshot, const char* username, const char* grant_name,
                      bool default_answer, grant_reason* why) {
    if (grant_name == nullptr) return decide(why, {grant_basis::no_name, -1, 0, -1, nullptr}, false);
    const user_grants* record = find_user_grants(snapshot, username);
    if (record == nullptr) return decide(why, {grant_basis::no_record, -1, 0, -1, nullptr}, false);
    const int32_t position = static_cast<int32_t>(record - snapshot.grants.records);
    bool no_memory = false;
    const char* pattern = nullptr;
    int32_t exclusion = applying_exclusion(exclusions_of(snapshot, *record), grant_name, &no_memory, &pattern);
    if (exclusion >= 0) {
        grant_basis basis = no_memory ? grant_basis::excluded_no_memory : grant_basis::excluded;
        return decide(why, {basis, position, record->line, exclusion, pattern}, false);
    }
    int32_t grant = matching_pattern(grants_of(snapshot, *record), grant_name, &pattern);
    if (grant >= 0) {
        return decide(why, {grant_basis::granted, position, record->line, grant, pattern}, true);
    }
    return decide(why, {grant_basis::fallback, position, record->line, -1, nullptr}, default_answer);
}

void branch_name_of(const char* grant_name, char (&branch)[branch_name_size]) {
    copy_text(branch, grant_name);
    size_t length = std::strlen(branch);
    copy_text(branch + length, sizeof branch - length, "._");
}

bool user_grant_check_branch(const permission_snapshot& snapshot, const char* username, const char* grant_name,
                             bool default_answer) {
    return grant_check_branch(grant_name, default_answer, [&](const char* name, bool fallback) {
        return user_grant_check(snapshot, username, name, fallback);
    });
}

}  // namespace bx
