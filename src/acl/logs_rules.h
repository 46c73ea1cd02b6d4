// The logs and ping families below the alert root: public and private
// streams decided by grants, and the client's own log topic. Takes no lock
// itself; grant questions go to the view's snapshot source.
#pragma once

#include "acl/decision_view.h"
#include "acl/verdict.h"

namespace bx {

// For a logged-in client's read or subscription of `alert_rest`: allow or
// deny; a topic outside "logs/" and "ping/" is allowed.
verdict apply_logs_rules(const decision_view& view, const char* alert_rest);
// Whether `alert_rest` lies in the logs or the ping family.
bool is_logs_or_ping(const char* alert_rest);

}  // namespace bx
