// The two kinds of scoped sessions the auth service hands out, decided
// completely here: a publish sid confines a session to publishing into its
// own inbox, a scope sid to reading inside its relay scope. Works on the
// access_context only; takes no lock itself.
#pragma once

#include "acl/access_context.h"
#include "acl/verdict.h"

namespace bx {

// For a session with a publish sid: allow or deny, never go on.
verdict decide_publish_sid(const access_context& call);
// For a session with a scope sid (and no publish sid): allow or deny. Asks
// grant questions, which take snapshot_lock; call with no lock held.
verdict decide_scope_sid(const access_context& call);

}  // namespace bx
