// First-record lookups by username: through the username index built with
// the tables, or by a scan in file order when it could not be built; and the
// walks over a record's lists in the table block.
#include "snapshot/snapshot_lookup.h"

namespace bx {

const user_grants* find_user_grants(const permission_snapshot& snapshot, const char* username) {
    int32_t position = find_username(snapshot.grants_index, snapshot.grants.records, table_text_base(snapshot),
                                     snapshot.grants.count, username);
    return position >= 0 ? &snapshot.grants.records[position] : nullptr;
}

const key_topics* find_key_topics(const permission_snapshot& snapshot, const char* username) {
    int32_t position = find_username(snapshot.key_topics_index, snapshot.key_topics_table.records, table_text_base(snapshot),
                                     snapshot.key_topics_table.count, username);
    return position >= 0 ? &snapshot.key_topics_table.records[position] : nullptr;
}

text_list_walk grants_of(const permission_snapshot& snapshot, const user_grants& record) {
    const char* texts = table_text_base(snapshot);
    if (record.grant_count <= 0) return text_list_walk(texts, token_run{no_text, 0});
    const char* first = next_line_token(texts + record.username);
    return text_list_walk(texts, token_run{static_cast<text_offset>(first - texts), record.grant_count});
}

text_list_walk exclusions_of(const permission_snapshot& snapshot, const user_grants& record) {
    return text_list_walk(table_text_base(snapshot), token_run{no_text, 0}, snapshot.exclusion_runs.records,
                          record.first_run_plus_one);
}

text_list_walk topics_of(const permission_snapshot& snapshot, const key_topics& record) {
    const char* texts = table_text_base(snapshot);
    if (record.topic_count <= 0) return text_list_walk(texts, token_run{no_text, 0});
    const char* first = next_line_token(texts + record.username);
    return text_list_walk(texts, token_run{static_cast<text_offset>(first - texts), record.topic_count});
}

}  // namespace bx
