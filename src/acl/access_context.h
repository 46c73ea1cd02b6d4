// access_context: the per-call data of one access check. It lives on the
// caller's stack, owns no heap memory and needs no lock: the identity and
// the session are copies taken under their locks when the check starts, so
// a login, eviction or revocation during the decision changes nothing here.
#pragma once

#include "session/client_session.h"

namespace bx {

// Access kinds passed by the broker. Every kind other than write and
// subscribe counts as a read.
inline constexpr int access_read = 1;
inline constexpr int access_write = 2;
inline constexpr int access_subscribe = 4;

struct access_context {
    const char* topic;           // the broker's text; never null here
    int access;
    const void* client;          // key of the session table and of feature questions
    char server_id_copy[32];     // empty when no identity is known
    bool has_session;
    bx::session_copy session_copy;  // meaningful only when has_session
};

}  // namespace bx
