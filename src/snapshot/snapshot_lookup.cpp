// First-record lookups by username: through the username index built with
// the tables, or by a scan in file order when it could not be built.
#include "snapshot/snapshot_lookup.h"

namespace bx {

const user_grants* find_user_grants(const permission_snapshot& snapshot, const char* username) {
    int32_t position = find_username(snapshot.grants_index, snapshot.grants.records,
                                     snapshot.grants.count, username);
    return position >= 0 ? &snapshot.grants.records[position] : nullptr;
}

const key_topics* find_key_topics(const permission_snapshot& snapshot, const char* username) {
    int32_t position = find_username(snapshot.key_topics_index, snapshot.key_topics_table.records,
                                     snapshot.key_topics_table.count, username);
    return position >= 0 ? &snapshot.key_topics_table.records[position] : nullptr;
}

}  // namespace bx
