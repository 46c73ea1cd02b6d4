// The login check: posts the credentials to the auth service and, on status
// 200, fills the client's session from the answer. The network exchange and
// the reading of the answer run with no lock held. Under sessions_lock, one
// hold registers the login as in flight, and one more ends that and claims
// and fills the record, or drops the client's session when refused.
#include "session/password_check.h"

#include <cstddef>
#include <cstring>

#include "authsvc/auth_exchange.h"
#include "authsvc/json_reader.h"
#include "platform/clock.h"
#include "plugin/plugin_state.h"
#include "session/login_body.h"
#include "session/logins_in_flight.h"
#include "session/session_table.h"
#include "snapshot/snapshot_refresh.h"
#include "util/alloc.h"
#include "util/text.h"
#include "util/tokens.h"

namespace bx {
namespace {

constexpr int login_accepted = 0;
constexpr int login_refused = 11;
constexpr char topic_id_token[] = "topic_id=";

// The four string values of an accepted answer; each is owned, or null when
// the answer did not hold it.
struct login_answer {
    char* features;
    char* topic_id;
    char* scope_sid;
    char* publish_sid;
};

login_answer read_login_answer(const char* answer) {
    login_answer values;
    values.features = json_copy_string(answer, "features");
    values.topic_id = json_copy_string(answer, "topic_id");
    values.scope_sid = json_copy_string(answer, "scope_sid");
    values.publish_sid = json_copy_string(answer, "publish_sid");
    return values;
}

void release_login_answer(login_answer& values) {
    mem_free(values.features);
    mem_free(values.topic_id);
    mem_free(values.scope_sid);
    mem_free(values.publish_sid);
}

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

// A sid field takes the value cut to fit, or all zeros when there is none.
template <size_t N>
void set_sid(char (&field)[N], const char* value) {
    memset(field, 0, N);
    copy_text(field, value);
}

// REQUIRES: sessions_lock held. Splits the features value into the
// record's feature list; a "topic_id=" token sets the topic id instead.
void fill_features(client_session& record, const char* features) {
    char* copy = mem_strdup(features);
    if (copy == nullptr) return;
    char* cursor = nullptr;
    for (char* token = next_token(copy, &cursor); token != nullptr; token = next_token(nullptr, &cursor)) {
        if (strncmp(token, topic_id_token, sizeof topic_id_token - 1) == 0) {
            copy_text(record.topic_id, token + sizeof topic_id_token - 1);
        } else {
            string_list_append(record.features, token);
        }
    }
    mem_free(copy);
}

// REQUIRES: sessions_lock held. Replaces everything the record held with
// this login's session; the record takes over `client_id`.
void fill_session(client_session& record, const void* client, const char* username, const login_answer& values,
                  char* client_id, int64_t login_time) {
    record.client = client;
    mem_free(record.client_id);
    record.client_id = client_id;
    set_sid(record.scope_sid, values.scope_sid);
    set_sid(record.publish_sid, values.publish_sid);
    copy_text(record.username, username);
    copy_text(record.topic_id, values.topic_id);
    record.features_absent = values.features == nullptr ? 1 : 0;
    string_list_release(record.features);
    if (values.features != nullptr) fill_features(record, values.features);
    record.login_time = login_time;
    record.in_use = 1;
    stamp_session(g_plugin.sessions, record);
}

// A username the session cannot hold whole is refused: cut, it could name
// another user, whose grants the session would then be checked against.
bool username_fits_session(const char* username) {
    return strlen(username) < sizeof(client_session::username);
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

}  // namespace

int password_check(const void* client, const char* username, const char* password, const client_report& broker) {
    if (username == nullptr || password == nullptr || username[0] == '\0' ||
        !username_fits_session(username)) {
        return login_refused;
    }
    refresh_snapshot(false);

    char* client_id = nullptr;
    if (!copy_client_id(broker, &client_id)) return login_refused;
    char* body = build_login_body(username, password, login_address(client));
    login_ticket ticket{};
    int64_t start_time = 0;
    if (body == nullptr || !begin_login_in_flight(username, &ticket, &start_time)) {
        mem_free(body);
        mem_free(client_id);
        return login_refused;
    }
    char* answer = nullptr;
    int status = auth_exchange("POST", "/internal/auth", body, &answer);
    mem_free(body);

    const bool accepted = status == 200 && answer != nullptr;
    login_answer values = accepted ? read_login_answer(answer) : login_answer{};
    int result = login_accepted;
    {
        lock_guard hold(g_plugin.sessions_lock);
        // A revocation of this username carried out while the service was
        // asked found no session to drop: the login must not leave one.
        const bool still_valid = end_login(g_plugin.logins, ticket);
        if (!accepted || !still_valid) {
            drop_client_session(g_plugin.sessions, client);
            result = login_refused;
        } else if (client_session* record = claim_session(g_plugin.sessions, client)) {
            // The login time is when it began: the service may have checked
            // the credentials before a key change it answers after.
            fill_session(*record, client, username, values, client_id, start_time);
            client_id = nullptr;
        }
        // No record: the table is empty and cannot grow; the login stands
        // without a session.
    }
    release_login_answer(values);
    mem_free(answer);
    mem_free(client_id);
    return result;
}

}  // namespace bx
