// The login check: refreshes the snapshot (queueing revocations without
// carrying them out), posts the credentials to the auth service and, on status
// 200, fills the client's session from the answer; when asked to, logs the
// outcome with no lock held. The network exchange and
// the reading of the answer run with no lock held. Under sessions_lock, one
// hold registers the login as in flight, and one more ends that and claims
// and fills the record, or drops the client's session when refused. The
// blocking check and a login answered later share the two halves.
#include "plugin/login_check.h"

#include <cstddef>
#include <cstring>

#include "authsvc/auth_exchange.h"
#include "platform/clock.h"
#include "plugin/broker_log.h"
#include "plugin/metrics_binding.h"
#include "plugin/plugin_state.h"
#include "plugin/snapshot_binding.h"
#include "session/login_body.h"
#include "session/logins_in_flight.h"
#include "session/session_fill.h"
#include "session/session_table.h"
#include "util/alloc.h"
#include "util/text.h"

namespace bx {
namespace {

// The broker's address of the client, or "" when there is none or it holds
// a character that would need escaping in the body.
const char* login_address(const void* client) {
    if (g_plugin.client_address_fn == nullptr) return "";
    const char* address = g_plugin.client_address_fn(static_cast<const struct mosquitto*>(client));
    if (address == nullptr || strchr(address, '"') != nullptr || strchr(address, '\\') != nullptr) {
        return "";
    }
    return address;
}

// REQUIRES: sessions_lock held. Replaces everything the record held with
// this login's session; the record takes over `client_id`.
void fill_session(client_session& record, const void* client, const char* username, const login_answer& values,
                  char* client_id, int64_t login_time) {
    record.client = client;
    mem_free(record.client_id);
    record.client_id = client_id;
    fill_session_answer(record, username, values);
    record.login_time = login_time;
    if (!record.in_use) ++g_plugin.sessions.live;
    record.in_use = 1;
    stamp_session(g_plugin.sessions, record);
}

// The copy of the client id the session keeps, in *copy (null when the
// broker offers none). False when the broker offers one but it is missing
// or cannot be copied: a session that could not be told from another
// client's must not exist.
bool copy_client_id(const client_report& broker, char** copy) {
    *copy = nullptr;
    if (!broker.has_client_id) return true;
    *copy = mem_strdup(broker.client_id);
    return *copy != nullptr;
}

// Registers the login as in flight and gives its start time, read under
// the same hold: a revocation is then either carried out before the login
// began or reaches it in flight. False when it cannot be registered.
bool begin_login_in_flight(const char* username, login_ticket* ticket, int64_t* start_time) {
    lock_guard hold(g_plugin.sessions_lock);
    *start_time = calendar_seconds();
    return begin_login(g_plugin.logins, username, *start_time, ticket);
}

// The login itself; false with *refusal saying why when it is refused.
// *session_kept tells whether an accepted login has a session.
bool check_login(const void* client, const char* username, const char* password, const client_report& broker,
                 refusal_facts* refusal, bool* session_kept) {
    login_attempt attempt;
    if (!begin_login_attempt(attempt, client, username, password, broker, refusal)) return false;
    char* answer = nullptr;
    const uint64_t asked = system_tick_ms();
    int status = auth_exchange(g_plugin.options.endpoint, "POST", "/internal/auth", attempt.body, &answer,
                               &refusal->failure);
    if (status >= 0) note_answer_time(g_plugin.metrics.answers, system_tick_ms() - asked);
    mem_free(attempt.body);
    attempt.body = nullptr;
    const bool accepted = end_login_attempt(attempt, status, answer, refusal, session_kept);
    mem_free(answer);
    return accepted;
}

}  // namespace

bool begin_login_attempt(login_attempt& attempt, const void* client, const char* username, const char* password,
                         const client_report& broker, refusal_facts* refusal) {
    attempt = login_attempt{};
    if (username == nullptr || username[0] == '\0') {
        refusal->reason = login_refusal::no_username;
        return false;
    }
    if (password == nullptr) {
        refusal->reason = login_refusal::no_password;
        return false;
    }
    if (!username_fits_session(username)) {
        refusal->reason = login_refusal::username_too_long;
        return false;
    }
    refresh_plugin_snapshot(false);

    attempt.client = client;
    if (!copy_client_id(broker, &attempt.client_id)) {
        refusal->reason = login_refusal::no_client_id;
        return false;
    }
    attempt.username = mem_strdup(username);
    attempt.body = build_login_body(username, password, login_address(client));
    if (attempt.username == nullptr || attempt.body == nullptr ||
        !begin_login_in_flight(attempt.username, &attempt.ticket, &attempt.start_time)) {
        discard_login_attempt(attempt);
        refusal->reason = login_refusal::no_memory;
        return false;
    }
    attempt.registered = true;
    return true;
}

bool end_login_attempt(login_attempt& attempt, int status, const char* answer, refusal_facts* refusal,
                       bool* session_kept) {
    const bool accepted = status == 200 && answer != nullptr;
    login_answer values = accepted ? read_login_answer(answer) : login_answer{};
    bool result = true;
    {
        lock_guard hold(g_plugin.sessions_lock);
        // A revocation of this username carried out while the service was
        // asked found no session to drop: the login must not leave one.
        const bool still_valid = end_login(g_plugin.logins, attempt.ticket);
        attempt.registered = false;
        if (!accepted || !still_valid) {
            drop_client_session(g_plugin.sessions, attempt.client);
            result = false;
        } else if (client_session* record = claim_session(g_plugin.sessions, attempt.client)) {
            // The login time is when it began: the service may have checked
            // the credentials before a key change it answers after.
            fill_session(*record, attempt.client, attempt.username, values, attempt.client_id,
                         attempt.start_time);
            attempt.client_id = nullptr;
            *session_kept = true;
        }
        // No record: the table is empty and cannot grow; the login stands
        // without a session.
        if (!accepted) {
            refusal->reason = status >= 0 ? login_refusal::service_status : login_refusal::service_failure;
            refusal->status = status;
        } else if (!still_valid) {
            refusal->reason = login_refusal::revoked_in_flight;
        }
    }
    release_login_answer(values);
    discard_login_attempt(attempt);
    return result;
}

void discard_login_attempt(login_attempt& attempt) {
    if (attempt.registered) {
        lock_guard hold(g_plugin.sessions_lock);
        end_login(g_plugin.logins, attempt.ticket);
    }
    mem_free(attempt.body);
    mem_free(attempt.username);
    mem_free(attempt.client_id);
    attempt = login_attempt{};
}

bool login_check(const void* client, const char* username, const char* password, const client_report& broker) {
    publish_metrics_if_due(tick_ms());
    refusal_facts refusal{login_refusal::no_memory, 0, exchange_failure::none};
    bool session_kept = false;
    const bool accepted = check_login(client, username, password, broker, &refusal, &session_kept);
    log_login_outcome(client, username, broker, accepted, refusal, session_kept);
    return accepted;
}

void log_login_outcome(const void* client, const char* username, const client_report& broker, bool accepted,
                       const refusal_facts& refusal, bool session_kept) {
    count_login_outcome(accepted, refusal);
    if (!(accepted ? logs_everything(g_plugin.log) : logs_refusals(g_plugin.log))) return;
    client_facts facts = reported_client(client, broker);
    facts.username = username;
    log_login_facts(facts, accepted, refusal, session_kept);
}

void log_login_facts(client_facts facts, bool accepted, const refusal_facts& refusal, bool session_kept) {
    if (!(accepted ? logs_everything(g_plugin.log) : logs_refusals(g_plugin.log))) return;
    log_line line;
    if (accepted) {
        describe_login_accepted(line, facts, session_kept);
        log_line_now(log_level::info, line);
    } else {
        describe_login_refused(line, facts, refusal);
        log_line_now(log_level::notice, line);
    }
}

}  // namespace bx
