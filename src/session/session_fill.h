// Filling a session from the auth service's answer to an accepted login:
// the four string members read from the answer, the feature list split
// from "features" (a "topic_id=" token sets the topic id), every text cut
// to its field. The plugin fills its table's records with it and the
// command-line tool its own, so both hold the same session. No lock of its
// own: a record in the session table is filled under sessions_lock.
#pragma once

#include "session/client_session.h"

namespace bx {

// The four string values of an accepted answer; each is owned, or null when
// the answer did not hold it.
struct login_answer {
    char* features;
    char* topic_id;
    char* scope_sid;
    char* publish_sid;
};

// Reads the members "features", "topic_id", "scope_sid" and "publish_sid"
// from the answer's text. A copy that cannot be made is missing.
login_answer read_login_answer(const char* answer_text);
void release_login_answer(login_answer& values);

// A username the session cannot hold whole must be refused: cut, it could
// name another user, whose grants the session would then be checked against.
bool username_fits_session(const char* username);

// Replaces the session's username, topic id, sids, features_absent mark and
// feature list with the login's; the record's other fields are the caller's.
void fill_session_answer(client_session& record, const char* username, const login_answer& values);

// Copies the fields a decision reads into `copy`.
void copy_session_fields(const client_session& record, session_copy& copy);

}  // namespace bx
