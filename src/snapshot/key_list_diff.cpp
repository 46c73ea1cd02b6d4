// The comparison of the key list in force with the key list of a new load,
// which finds the users to revoke. Runs under snapshot_lock with the load.
#include <cstring>

#include "snapshot/snapshot_build.h"

namespace bx {

void report_changed_keys(const record_table<credential_key>& old_keys,
                         const record_table<credential_key>& new_keys, string_list& revoked) {
    // A temporary index keeps the comparison linear for large key lists; a
    // failed index only means find_username scans.
    username_index index{};
    for (int32_t i = 0; i < new_keys.count && !index.failed; ++i) {
        index_username(index, new_keys.records, i);
    }
    for (int32_t i = 0; i < old_keys.count; ++i) {
        const credential_key& old_key = old_keys.records[i];
        if (old_key.username == nullptr) continue;
        int32_t position = find_username(index, new_keys.records, new_keys.count, old_key.username);
        bool unchanged = position >= 0 && old_key.key != nullptr &&
                         new_keys.records[position].key != nullptr &&
                         std::strcmp(old_key.key, new_keys.records[position].key) == 0;
        if (!unchanged) string_list_append(revoked, old_key.username);
    }
    release_username_index(index);
}

}  // namespace bx
