// The actions family below the alert root: a client publishes only its own
// response topic, and reads the public and private action streams by grant.
// Takes no lock itself; grant and feature questions go to the view.
#pragma once

#include "acl/tree_context.h"
#include "acl/verdict.h"

namespace bx {

// For a logged-in client and an alert_rest beginning with "actions/":
// allow or deny.
verdict apply_actions_rules(tree_context& tree);
// Whether `alert_rest` lies in the actions family.
bool is_actions(const char* alert_rest);

}  // namespace bx
