// Placeholder until the session table lands.
#include "session/session_table.h"

#include "util/alloc.h"

namespace bx {

client_session* find_session(session_table&, const void*) { return nullptr; }
client_session* claim_session(session_table&, const void*) { return nullptr; }
void stamp_session(session_table&, client_session&) {}
bool has_session_logged_in_by(const session_table&, const char*, int64_t) { return false; }
void drop_user_sessions(session_table&, const char*) {}
void drop_session(const void*) {}
bool copy_and_stamp_session(const void*, session_copy&) { return false; }

void free_session_table(session_table& table) {
    for (int32_t i = 0; i < table.count; ++i) string_list_release(table.records[i].features);
    mem_free(table.records);
    table.records = nullptr;
    table.count = 0;
    table.capacity = 0;
}

}  // namespace bx
