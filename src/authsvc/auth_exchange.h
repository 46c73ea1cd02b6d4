// One HTTP/1.0 request to the auth service on a fresh TCP connection.
#pragma once

#include <cstdint>

namespace bx {

// Where the auth service listens: a dotted IPv4 address and a port.
struct auth_endpoint {
    char host[64];   // at most 63 characters
    int32_t port;
};

// Sends the request to `endpoint` and reads the whole answer. Returns the
// HTTP status, or -1 when there is none. *answer receives the bytes received
// with a NUL (possibly empty) once receiving began, else null; the caller
// frees it with mem_free in every case. Takes no lock.
int auth_exchange(const auth_endpoint& endpoint, const char* method, const char* path, const char* body,
                  char** answer);

}  // namespace bx
