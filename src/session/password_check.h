// The login check: asks the auth service and fills the client's session.
#pragma once

namespace bx {

// 0 when the login is accepted, 11 when refused. Takes its own locks.
int password_check(const void* client, const char* username, const char* password);

}  // namespace bx
