// The login check: posts the credentials to the auth service and, on status
// 200, fills the client's session from the answer. The network exchange and
// the reading of the answer run with no lock held; the claim and fill run in
// one hold of sessions_lock, the drop of a refused login in another.
#include "session/password_check.h"

#include <cstddef>
#include <cstring>

#include "authsvc/auth_exchange.h"
#include "authsvc/json_reader.h"
#include "platform/clock.h"
#include "plugin/plugin_state.h"
#include "session/login_body.h"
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
// this login's session.
void fill_session(client_session& record, const void* client, const char* username,
                  const login_answer& values) {
    record.client = client;
    set_sid(record.scope_sid, values.scope_sid);
    set_sid(record.publish_sid, values.publish_sid);
    copy_text(record.username, username);
    copy_text(record.topic_id, values.topic_id);
    record.features_absent = values.features == nullptr ? 1 : 0;
    string_list_release(record.features);
    if (values.features != nullptr) fill_features(record, values.features);
    record.login_time = calendar_seconds();
    record.in_use = 1;
    stamp_session(g_plugin.sessions, record);
}

// A username the session cannot hold whole is refused: cut, it could name
// another user, whose grants the session would then be checked against.
bool username_fits_session(const char* username) {
    return strlen(username) < sizeof(client_session::username);
}

}  // namespace

int password_check(const void* client, const char* username, const char* password) {
    if (username == nullptr || password == nullptr || username[0] == '\0' ||
        !username_fits_session(username)) {
        return login_refused;
    }
    refresh_snapshot(false);

    char* body = build_login_body(username, password, login_address(client));
    if (body == nullptr) return login_refused;
    char* answer = nullptr;
    int status = auth_exchange("POST", "/internal/auth", body, &answer);
    mem_free(body);

    if (status != 200 || answer == nullptr) {
        mem_free(answer);
        drop_session(client);
        return login_refused;
    }

    login_answer values = read_login_answer(answer);
    {
        lock_guard hold(g_plugin.sessions_lock);
        client_session* record = claim_session(g_plugin.sessions, client);
        // No record: the table is empty and cannot grow; the login stands
        // without a session.
        if (record != nullptr) fill_session(*record, client, username, values);
    }
    release_login_answer(values);
    mem_free(answer);
    return login_accepted;
}

}  // namespace bx
