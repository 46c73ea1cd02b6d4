// Whether a user holds a grant name, from the F and X records of the
// snapshot given as argument. Pure functions; the caller keeps the snapshot
// still while they run (the plugin holds snapshot_lock).
#pragma once

#include <cstddef>
#include <cstdint>

#include "snapshot/permission_snapshot.h"

namespace bx {

// What decided a grant question.
enum class grant_basis : uint8_t {
    no_name,             // a null grant name: false
    no_record,           // the user has no F record: false whatever the default
    excluded,            // an exclusion pattern matched: false
    excluded_no_memory,  // a grouped exclusion could not be tried: false
    granted,             // a grant pattern matched: true
    fallback,            // no pattern names it: the default
};

struct grant_reason {
    grant_basis basis;
    int32_t record;            // the user's F record, or -1
    int32_t line;              // its F line, or 0 when not known
    int32_t pattern;           // the deciding exclusion or grant, or -1
    const char* pattern_text;  // valid while the snapshot is held still
};

// The branch name of a grant name is formed in a buffer of this size.
inline constexpr size_t branch_name_size = 128;

// The first F record of `username` decides: an exclusion match gives false,
// then a grant match true, else `default_answer`. No F record: false. With
// `why`, says what decided.
bool user_grant_check(const permission_snapshot& snapshot, const char* username, const char* grant_name,
                      bool default_answer, grant_reason* why = nullptr);

// `grant_name` followed by "._", cut to 127 characters.
void branch_name_of(const char* grant_name, char (&branch)[branch_name_size]);

// The question for a name together with its branch name, put as up to four
// single questions through `ask(name, default)`, each of which may see a
// newer snapshot than the one before. The last question asked is the one
// that decided, unless all four leave it to `default_answer`.
template <class Ask>
bool grant_check_branch(const char* grant_name, bool default_answer, Ask&& ask) {
    if (grant_name == nullptr) return false;
    char branch[branch_name_size];
    branch_name_of(grant_name, branch);
    // Asking with default true first finds the exclusions (and a missing F
    // record); asking with default false then finds the grants.
    if (!ask(grant_name, true)) return false;
    if (!ask(static_cast<const char*>(branch), true)) return false;
    if (ask(grant_name, false)) return true;
    return ask(static_cast<const char*>(branch), false) || default_answer;
}

// The same on one snapshot.
bool user_grant_check_branch(const permission_snapshot& snapshot, const char* username, const char* grant_name,
                             bool default_answer);

}  // namespace bx
