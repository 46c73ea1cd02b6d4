// The logs and ping families below the alert root: public and private
// streams decided by grants, and the client's own log topic. Takes no lock
// itself; grant questions take snapshot_lock.
#pragma once

#include "acl/access_context.h"
#include "acl/verdict.h"

namespace bx {

// For a logged-in client's read or subscription of `alert_rest`: allow or
// deny; a topic outside "logs/" and "ping/" is allowed. Call with no lock
// held.
verdict apply_logs_rules(const access_context& call, const char* alert_rest);
// Whether `alert_rest` lies in the logs or the ping family.
bool is_logs_or_ping(const char* alert_rest);

}  // namespace bx
