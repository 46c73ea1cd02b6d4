// The comparison of the key list in force with the key list of a new load,
// which finds the users to revoke. Runs with the load that owns the new key
// list; the key list in force is only read.
#include <cstring>

#include "snapshot/snapshot_build.h"

namespace bx {

bool key_names_unique(const record_table<credential_key>& new_keys, const username_index& new_index) {
    int32_t named = 0;
    for (int32_t i = 0; i < new_keys.count; ++i) named += new_keys.records[i].username != nullptr ? 1 : 0;
    return username_index_usable(new_index) && new_index.used == named;
}

void report_changed_keys_between(const record_table<credential_key>& old_keys,
                                 const record_table<credential_key>& new_keys, const username_index& new_index,
                                 bool unique_names, int32_t from, int32_t to, string_list& revoked) {
    // When no username of the new list is held twice, a record that stands
    // at the same position under the same name in both lists is its own
    // first namesake: the usual reload, with the users in the same order,
    // compares in one pass without a lookup.
    for (int32_t i = from; i < to; ++i) {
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

void report_changed_keys(const record_table<credential_key>& old_keys,
                         const record_table<credential_key>& new_keys, const username_index& new_index,
                         string_list& revoked) {
    report_changed_keys_between(old_keys, new_keys, new_index, key_names_unique(new_keys, new_index), 0,
                                old_keys.count, revoked);
}

}  // namespace bx
