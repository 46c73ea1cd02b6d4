// Reading the login answer and filling a session from it; see the header.
#include "session/session_fill.h"

#include <cstring>

#include "authsvc/json_reader.h"
#include "util/alloc.h"
#include "util/text.h"
#include "util/tokens.h"

namespace bx {
namespace {

constexpr char topic_id_token[] = "topic_id=";

// A sid field takes the value cut to fit, or all zeros when there is none.
template <size_t N>
void set_sid(char (&field)[N], const char* value) {
    // The whole field is zeroed before the copy, so no byte of an earlier, longer sid survives
    // after a shorter new one.
    std::memset(field, 0, N);
    copy_text(field, value);
}

// Splits the features value into the record's feature list; a "topic_id="
// token sets the topic id instead.
void fill_features(client_session& record, const char* features) {
    // The features text is copied because splitting into tokens works on a writable buffer, while
    // the answer's value stays const.
    char* copy = mem_strdup(features);
    // With no memory the feature list stays as the caller released it, empty, though
    // features_absent already says the answer held features.
    if (copy == nullptr) return;
    char* cursor = nullptr;
    for (char* token = next_token(copy, &cursor); token != nullptr; token = next_token(nullptr, &cursor)) {
        // sizeof topic_id_token - 1 is the prefix length without its NUL, so "topic_id=abc" sets
        // the topic id to "abc".
        if (std::strncmp(token, topic_id_token, sizeof topic_id_token - 1) == 0) {
            copy_text(record.topic_id, token + sizeof topic_id_token - 1);
        } else {
            string_list_append(record.features, token);
        }
    }
    mem_free(copy);
}

}  // namespace

login_answer read_login_answer(const char* answer_text) {
    login_answer values;
    values.features = json_copy_string(answer_text, "features");
    values.topic_id = json_copy_string(answer_text, "topic_id");
    values.scope_sid = json_copy_string(answer_text, "scope_sid");
    values.publish_sid = json_copy_string(answer_text, "publish_sid");
    return values;
}

void release_login_answer(login_answer& values) {
    mem_free(values.features);
    mem_free(values.topic_id);
    mem_free(values.scope_sid);
    mem_free(values.publish_sid);
    // Nulling the members lets a second release free nothing twice.
    values = login_answer{};
}

bool username_fits_session(const char* username) {
    // Strictly less leaves room for the terminating NUL: a field of N bytes takes at most N-1
    // characters.
    return std::strlen(username) < sizeof(client_session::username);
}

void fill_session_answer(client_session& record, const char* username, const login_answer& values) {
    set_sid(record.scope_sid, values.scope_sid);
    set_sid(record.publish_sid, values.publish_sid);
    copy_text(record.username, username);
    copy_text(record.topic_id, values.topic_id);
    record.features_absent = values.features == nullptr ? 1 : 0;
    // Released first so an earlier login's features do not mix with this one's.
    string_list_release(record.features);
    // Runs after the topic id copy above, so a "topic_id=" token overrides the answer's own
    // topic_id member.
    if (values.features != nullptr) fill_features(record, values.features);
}

void copy_session_fields(const client_session& record, session_copy& copy) {
    std::memcpy(copy.username, record.username, sizeof copy.username);
    std::memcpy(copy.topic_id, record.topic_id, sizeof copy.topic_id);
    copy.features_absent = record.features_absent;
    std::memcpy(copy.scope_sid, record.scope_sid, sizeof copy.scope_sid);
    std::memcpy(copy.publish_sid, record.publish_sid, sizeof copy.publish_sid);
}

}  // namespace bx
