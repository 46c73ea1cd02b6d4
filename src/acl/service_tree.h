// The service topic tree: every access that no scoped session decided, for
// clients without a session and ordinary logged-in clients. Takes no lock
// itself; the view's sources take theirs.
#pragma once

#include "acl/decision_view.h"
#include "acl/verdict.h"

namespace bx {

// Allow or deny.
verdict decide_service_tree(const decision_view& view);

}  // namespace bx
