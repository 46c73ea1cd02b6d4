// What the broker reports about a client when it is checked, and whether a
// session still serves that client. The broker frees and reuses its client
// structures without telling the plugin, so the handle alone does not say
// that the client which logged in is the one being checked. Plain values
// and a pure function; no lock.
#pragma once

#include "session/client_session.h"

namespace bx {

struct client_report {
    bool has_client_id;      // the broker offers mosquitto_client_id
    const char* client_id;   // its answer; may be null
    bool has_username;       // the broker offers mosquitto_client_username
    const char* username;    // its answer; may be null
};

// Whether the session in `record` belongs to the client the broker reports:
// its client id and its username are those of the login (a null answer
// never matches). What the broker does not offer is not compared.
bool session_serves(const client_session& record, const client_report& report);

}  // namespace bx
