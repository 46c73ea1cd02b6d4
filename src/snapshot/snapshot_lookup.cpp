// First-record lookups by username, scanning in file order.
#include "snapshot/snapshot_lookup.h"

#include <cstring>

namespace bx {
namespace {

template <class Record>
const Record* find_first_of_user(const record_table<Record>& table, const char* username) {
    if (username == nullptr) return nullptr;
    for (int32_t i = 0; i < table.count; ++i) {
        const Record& record = table.records[i];
        if (record.username != nullptr && std::strcmp(record.username, username) == 0) return &record;
    }
    return nullptr;
}

}  // namespace

const user_grants* find_user_grants(const permission_snapshot& snapshot, const char* username) {
    return find_first_of_user(snapshot.grants, username);
}

const key_topics* find_key_topics(const permission_snapshot& snapshot, const char* username) {
    return find_first_of_user(snapshot.key_topics_table, username);
}

}  // namespace bx
