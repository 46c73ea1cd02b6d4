// The JSON body of a login request: one compact object with the username,
// the password and the client's address. Pure functions, no state.
#pragma once

#include <cstddef>

namespace bx {

// A heap text {"username":"...","password":"...","address":"..."} with each
// value escaped as a JSON string, or null when memory is short. The caller
// frees it with mem_free.
char* build_login_body(const char* username, const char* password, const char* address);

}  // namespace bx
