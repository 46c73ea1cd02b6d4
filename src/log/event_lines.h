// The text of each kind of line the plugin logs, from explicit facts. The
// texts of clients, the auth service and files are quoted, escaped and cut
// (log_line.h); a password, a request body or an answer body is never among
// the facts. Pure functions; no lock.
#pragma once

#include <cstdint>

#include "acl/access_kind.h"
#include "authsvc/auth_exchange.h"
#include "log/deciding_step.h"
#include "log/line_limiter.h"
#include "log/log_line.h"
#include "snapshot/load_report.h"

namespace bx {

// Who logs in or asks: as the broker reports the client. Null texts are
// written as none.
struct client_facts {
    const char* username;
    const char* client_id;
    const char* address;
};

// Why a login was refused.
enum class login_refusal : uint8_t {
    no_username,         // none, or empty
    no_password,
    username_too_long,   // longer than a session keeps
    no_client_id,        // the broker gave none, or it could not be kept
    no_memory,
    service_status,      // the auth service answered another status than 200
    service_failure,     // no status: see exchange_failure
    revoked_in_flight,   // the user's key changed while the service was asked
    waited_too_long,     // waited past login_wait_limit for its exchange; the service was not asked
};

struct refusal_facts {
    login_refusal reason;
    int status;                // service_status: the status
    exchange_failure failure;  // service_failure: what went wrong
};

void describe_login_refused(log_line& line, const client_facts& client, const refusal_facts& refusal);
// `session_kept` false: the table could not hold the session, so the
// client's checks are decided as for a client without one.
void describe_login_accepted(log_line& line, const client_facts& client, bool session_kept);
// A login the auth service accepted after its client had left (the broker
// no longer waited for it).
void describe_login_too_late(log_line& line, const client_facts& client);
// `why` holds the steps of the decision that denied; `snapshot_path` is the
// file its record lines are in.
void describe_access_denied(log_line& line, access_kind access, const client_facts& client, const deciding_step& why,
                            const char* snapshot_path, const char* topic);
// `kicked`: the broker was asked to disconnect the user's clients (false
// when it offers no way to).
void describe_revocation(log_line& line, const char* username, int32_t sessions_dropped, bool kicked);
// A load of the file at `path`, or a failure to open it.
void describe_snapshot_load(log_line& line, const char* path, const load_report& report);
// The identity the auth service gave, and the one it replaces (empty: none).
void describe_identity_change(log_line& line, const char* before, const char* after);
void describe_suppressed_lines(log_line& line, uint64_t count);
void describe_unknown_log_setting(log_line& line, const char* value);

}  // namespace bx
