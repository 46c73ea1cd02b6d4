// The view root below its server level: status, the private feed and the
// states family. Takes no lock itself; grant and feature questions go to
// the view.
#pragma once

#include "acl/decision_view.h"
#include "acl/verdict.h"

namespace bx {

// For a logged-in client's read or subscription of `view_rest`: allow or
// deny; subtrees other than the private feed and states are open.
verdict apply_view_rules(const decision_view& view, const char* view_rest);

}  // namespace bx
