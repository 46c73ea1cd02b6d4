// The broker's server identity and the time of the last fetch decision,
// guarded by server_id_lock.
#pragma once

#include <cstdint>

namespace bx {

struct server_identity {
    char server_id[32];       // empty: no identity known
    uint64_t fetch_tick;      // tick of the last refresh decision to fetch
};

// Asks the auth service; a usable answer replaces the identity. Call with no
// lock held.
void fetch_server_id();
// Fetches when the identity is empty or 300000 ms have passed since the last
// decision. Call with no lock held.
void refresh_server_id();
// Copies the identity in force into `buffer`, under server_id_lock.
void copy_server_id(char (&buffer)[32]);

}  // namespace bx
