// What the broker reports about a client when it is checked, and whether a
// session still serves that client. The broker frees and reuses its client
// structures without telling the plugin, so the handle alone does not say
// that the client which logged in is the one being checked. Plain values
// and a pure function; no lock.
#pragma once

#include <cstring>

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
// never matches). What the broker does not offer is not compared. The
// bytes are compared, never the addresses: a reused handle may come with a
// reused id string at the same address. Inline: every check of the version
// 4 module asks.
inline bool session_serves(const client_session& record, const client_report& report) {
    if (report.has_client_id &&
        (report.client_id == nullptr || record.client_id == nullptr ||
         std::strcmp(record.client_id, report.client_id) != 0)) {
        return false;
    }
    return !report.has_username ||
           (report.username != nullptr && std::strcmp(record.username, report.username) == 0);
}

}  // namespace bx
