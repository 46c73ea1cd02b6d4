// The snapshot's access rules: the first rule whose access kind fits and
// whose filter matches the topic turns the topic into a grant name through
// its template, and that grant decides. Scans the rules in one visit of the
// view's snapshot source; asks the grant in another.
#pragma once

#include "acl/decision_view.h"
#include "acl/verdict.h"

namespace bx {

// Allow or deny by the first matching rule, or go on when none matches.
// Out of memory for a capture, the template copy or the grant name denies.
// The snapshot is brought up to date first. REQUIRES: view.session.
verdict check_access_rules(const decision_view& view);

}  // namespace bx
