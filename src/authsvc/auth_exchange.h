// One HTTP/1.0 request to the auth service on a fresh TCP connection.
#pragma once

#include <cstdint>

namespace bx {

// Where the auth service listens: a dotted IPv4 address and a port.
struct auth_endpoint {
    char host[64];   // at most 63 characters
    int32_t port;
};

// Why an exchange gave no status.
enum class exchange_failure : uint8_t {
    none,          // a status was read
    no_memory,     // the request or the answer's buffer could not be allocated
    unreachable,   // no socket, or the connect or the send failed
    timed_out,     // nothing came in time, or the exchange's time ran out
    not_http,      // the service answered, but not with an HTTP status line
};

// Sends the request to `endpoint` and reads the whole answer. Returns the
// HTTP status, or -1 when there is none; then *failure (when given) says
// why. *answer receives the bytes received with a NUL (possibly empty) once
// receiving began, else null; the caller frees it with mem_free in every
// case. Takes no lock.
int auth_exchange(const auth_endpoint& endpoint, const char* method, const char* path, const char* body,
                  char** answer, exchange_failure* failure = nullptr);

}  // namespace bx
