// The snapshot's access rules: the first rule whose access kind fits and
// whose filter matches the topic turns the topic into a grant name through
// its template, and that grant decides. Scans the rules under
// snapshot_lock; asks the grant with no lock held.
#pragma once

#include "acl/verdict.h"

namespace bx {

// Allow or deny by the first matching rule, or go on when none matches.
// Out of memory for a capture, the template copy or the grant name denies. Refreshes
// the snapshot and takes snapshot_lock; call with no lock held.
verdict check_access_rules(const char* topic, int access, const char* username);

}  // namespace bx
