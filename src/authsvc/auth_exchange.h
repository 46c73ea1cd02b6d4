// One HTTP/1.0 request to the auth service on a fresh TCP connection.
#pragma once

namespace bx {

// Sends the request and reads the whole answer. Returns the HTTP status, or
// -1 when there is none. *answer receives the bytes received with a NUL
// (possibly empty) once receiving began, else null; the caller frees it with
// mem_free in every case. Takes no lock; reads auth_host and auth_port.
int auth_exchange(const char* method, const char* path, const char* body, char** answer);

}  // namespace bx
