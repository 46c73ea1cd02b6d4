// The comparison of the key list in force with the key list of a new load,
// which finds the users to revoke. Runs under snapshot_lock with the load.
#include <cstring>

#include "snapshot/snapshot_build.h"

namespace bx {

void report_changed_keys(const record_table<credential_key>& old_keys,
                         const record_table<credential_key>& new_keys, const username_index& new_index,
                         string_list& revoked) {
    // When no username of the new list is held twice, a record that stands
    // at the same position under the same name in both lists is its own
    // first namesake: the usual reload, with the users in the same order,
    // compares in one pass without a lookup.
    int32_t named = 0;
    for (int32_t i = 0; i < new_keys.count; ++i) named += new_keys.records[i].username != nullptr ? 1 : 0;
    const bool unique_names = username_index_usable(new_index) && new_index.used == named;
    for (int32_t i = 0; i < old_keys.count; ++i) {
        const credential_key& old_key = old_keys.records[i];
        if (old_key.username == nullptr) continue;
        int32_t position = -1;
        if (unique_names && i < new_keys.count && new_keys.records[i].username != nullptr &&
            std::strcmp(new_keys.records[i].username, old_key.username) == 0) {
            position = i;
        } else {
            position = find_username(new_index, new_keys.records, new_keys.count, old_key.username);
        }
        bool unchanged = position >= 0 && old_key.key != nullptr &&
                         new_keys.records[position].key != nullptr &&
                         std::strcmp(old_key.key, new_keys.records[position].key) == 0;
        if (!unchanged) string_list_append(revoked, old_key.username);
    }
}

}  // namespace bx
