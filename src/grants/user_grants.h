// Whether a user holds a grant name, from the snapshot's F and X records.
// Each call takes snapshot_lock itself; call with no lock held.
#pragma once

namespace bx {

// The first F record of `username` decides: an exclusion match gives false,
// then a grant match true, else `default_answer`. No F record: false.
bool user_grant_check(const char* username, const char* grant_name, bool default_answer);
// The same question for the name together with its branch name (name + "._").
bool user_grant_check_branch(const char* username, const char* grant_name, bool default_answer);

}  // namespace bx
