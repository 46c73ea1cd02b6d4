// The service topic tree: every access that no scoped session decided, for
// clients without a session and ordinary logged-in clients. Takes no lock
// itself; each rule it calls takes its own.
#pragma once

#include "acl/access_context.h"
#include "acl/verdict.h"

namespace bx {

// Allow or deny. Call with no lock held.
verdict decide_service_tree(const access_context& call);

}  // namespace bx
