// The two kinds of scoped sessions the auth service hands out, decided
// completely here: a publish sid confines a session to publishing into its
// own inbox, a scope sid to reading inside its relay scope. Works on the
// view only; takes no lock itself.
#pragma once

#include "acl/decision_view.h"
#include "acl/verdict.h"

namespace bx {

// For a session with a publish sid: allow or deny, never go on.
verdict decide_publish_sid(const decision_view& view);
// For a session with a scope sid (and no publish sid): allow or deny. Asks
// grant questions of the view's snapshot source.
verdict decide_scope_sid(const decision_view& view);

}  // namespace bx
