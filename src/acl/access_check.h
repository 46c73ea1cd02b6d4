// The topic access check of every read, publish and subscribe.
#pragma once

#include "session/client_report.h"

namespace bx {

// 0 when allowed, 12 when denied. A null topic is denied at once. `broker`
// is what the broker reports about the client now: a session that does not
// serve that client counts as none. Takes its own locks; call with no lock
// held.
int access_check(int access, const void* client, const char* topic, const client_report& broker);

}  // namespace bx
