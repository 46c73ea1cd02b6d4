// The view root below its server level: status, the private feed and the
// states family. Takes no lock itself; grant and feature questions take
// theirs.
#pragma once

#include "acl/access_context.h"
#include "acl/verdict.h"

namespace bx {

// For a logged-in client's read or subscription of `view_rest`: allow or
// deny; subtrees other than the private feed and states are open. Call with
// no lock held.
verdict apply_view_rules(const access_context& call, const char* view_rest);

}  // namespace bx
