// The login check: asks the auth service and fills the client's session.
#pragma once

#include "session/client_report.h"

namespace bx {

// Whether the login is accepted. `broker` is what the broker reports about
// the client; its client id is kept with the session. Takes its own locks;
// call with no lock held.
bool login_check(const void* client, const char* username, const char* password, const client_report& broker);

}  // namespace bx
