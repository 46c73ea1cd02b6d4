// The comparison of the key list in force with the key list of a new load,
// which finds the users to revoke. Runs with the load that owns the new key
// list; the key list in force is only read.
#include <cstring>

#include "snapshot/snapshot_build.h"

namespace bx {
namespace {

const char* text_in(const char* texts, text_offset offset) { return offset == no_text ? nullptr : texts + offset; }

}  // namespace

bool key_names_unique(const record_table<credential_key>& new_keys, const username_index& new_index) {
    int32_t named = 0;
    for (int32_t i = 0; i < new_keys.count; ++i) named += new_keys.records[i].username != no_text ? 1 : 0;
    return username_index_usable(new_index) && new_index.used == named;
}

void report_changed_keys_between(const record_table<credential_key>& old_keys, const char* old_texts,
                                 const record_table<credential_key>& new_keys, const char* new_texts,
                                 const username_index& new_index, bool unique_names, int32_t from, int32_t to,
                                 string_list& revoked) {
    // When no username of the new list is held twice, a record that stands
    // at the same position under the same name in both lists is its own
    // first namesake: the usual reload, with the users in the same order,
    // compares in one pass without a lookup.
    for (int32_t i = from; i < to; ++i) {
        const credential_key& old_key = old_keys.records[i];
        const char* username = text_in(old_texts, old_key.username);
        if (username == nullptr) continue;
        int32_t position = -1;
        if (unique_names && i < new_keys.count && new_keys.records[i].username != no_text &&
            std::strcmp(new_texts + new_keys.records[i].username, username) == 0) {
            position = i;
        } else {
            position = find_username(new_index, new_keys.records, new_texts, new_keys.count, username);
        }
        const char* old_value = text_in(old_texts, old_key.key);
        const char* new_value = position >= 0 ? text_in(new_texts, new_keys.records[position].key) : nullptr;
        const bool unchanged = old_value != nullptr && new_value != nullptr && std::strcmp(old_value, new_value) == 0;
        if (!unchanged) string_list_append(revoked, username);
    }
}

void report_changed_keys(const record_table<credential_key>& old_keys, const char* old_texts,
                         const record_table<credential_key>& new_keys, const char* new_texts,
                         const username_index& new_index, string_list& revoked) {
    report_changed_keys_between(old_keys, old_texts, new_keys, new_texts, new_index,
                                key_names_unique(new_keys, new_index), 0, old_keys.count, revoked);
}

}  // namespace bx
