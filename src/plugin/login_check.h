// The login check: asks the auth service and fills the client's session.
// A blocking check runs both halves at once; a login answered later holds
// its attempt between them while the exchange runs elsewhere.
#pragma once

#include <cstdint>

#include "log/event_lines.h"
#include "session/client_report.h"
#include "session/logins_in_flight.h"

namespace bx {

// One login between its start and its answer. Owns its texts.
struct login_attempt {
    const void* client;
    char* client_id;       // the broker's client id, or null when it offers none
    char* username;
    char* body;            // the request body, until the exchange took it
    login_ticket ticket;
    int64_t start_time;    // calendar seconds
    bool registered;       // in the logins in flight
};

// Whether the login is accepted. `broker` is what the broker reports about
// the client; its client id is kept with the session. Takes its own locks;
// call with no lock held.
bool login_check(const void* client, const char* username, const char* password, const client_report& broker);

// The first half: checks the credentials' form, refreshes the snapshot,
// builds the request body and registers the login as in flight. False when
// the login is refused at once, with *refusal saying why; the attempt then
// holds nothing. Takes its
// own locks; call with no lock held.
bool begin_login_attempt(login_attempt& attempt, const void* client, const char* username, const char* password,
                         const client_report& broker, refusal_facts* refusal);
// The second half, given the exchange's status and answer (the caller keeps
// the answer): fills the client's session when the service accepted and no
// revocation reached the login meanwhile, else drops the client's session.
// Whether the login is accepted; *refusal says why not, *session_kept
// whether an accepted login has a session. The attempt holds nothing afterwards.
bool end_login_attempt(login_attempt& attempt, int status, const char* answer, refusal_facts* refusal,
                       bool* session_kept);
// Gives up a begun attempt without touching any session (the client left).
void discard_login_attempt(login_attempt& attempt);
// Writes the login's line to the opt-in log when its setting asks for one:
// accepted logins at `all`, refused ones from `refusals` on. `username` is
// the one the client gave; never the password. Call with no lock held.
void log_login_outcome(const void* client, const char* username, const client_report& broker, bool accepted,
                       const refusal_facts& refusal, bool session_kept);
// The same for a client the broker may have freed meanwhile (it tells the
// plugin nothing when a client whose login waits leaves): `facts` holds
// copies taken while the client was connected, and the client itself is
// never read.
void log_login_facts(client_facts facts, bool accepted, const refusal_facts& refusal, bool session_kept);

}  // namespace bx
