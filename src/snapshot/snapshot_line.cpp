// Parsing of one snapshot line into a load in progress: the record kind by
// the line's first bytes, then its tokens. Runs under snapshot_lock with the
// load that owns the build.
#include <cstring>

#include "snapshot/snapshot_build.h"
#include "util/alloc.h"
#include "util/grow_array.h"
#include "util/text.h"
#include "util/tokens.h"

namespace bx {
namespace {

// Grows `table` by one zeroed record; null when it cannot grow.
template <class Record>
Record* add_record(record_table<Record>& table) {
    if (table.count == INT32_MAX) return nullptr;
    if (!grow_array(table.records, table.capacity, table.count + 1)) return nullptr;
    return &table.records[table.count++];
}

void append_rest(string_list& list, char** cursor) {
    while (char* token = next_token(nullptr, cursor)) string_list_append(list, token);
}

void parse_grants_line(snapshot_build& build, char* rest) {
    char* cursor = nullptr;
    char* username = next_token(rest, &cursor);
    if (username == nullptr) return;
    user_grants* record = add_record(build.grants);
    if (record == nullptr) return;
    record->username = mem_strdup(username);
    append_rest(record->grants, &cursor);
    index_username(build.grants_index, build.grants.records, build.grants.count - 1);
}

void parse_exclusions_line(snapshot_build& build, char* rest) {
    char* cursor = nullptr;
    char* username = next_token(rest, &cursor);
    if (username == nullptr || build.grants.count == 0) return;
    int32_t position =
        find_username(build.grants_index, build.grants.records, build.grants.count, username);
    if (position < 0) return;
    append_rest(build.grants.records[position].exclusions, &cursor);
}

void parse_rule_line(snapshot_build& build, char* rest) {
    char* cursor = nullptr;
    char* access = next_token(rest, &cursor);
    char* filter = access != nullptr ? next_token(nullptr, &cursor) : nullptr;
    char* grant_template = filter != nullptr ? next_token(nullptr, &cursor) : nullptr;
    if (grant_template == nullptr) return;
    char* visibility = next_token(nullptr, &cursor);
    access_rule* record = add_record(build.rules);
    if (record == nullptr) return;
    record->access = read_decimal(access);
    record->filter = mem_strdup(filter);
    record->grant_template = mem_strdup(grant_template);
    record->is_public = visibility != nullptr && std::strcmp(visibility, "public") == 0;
}

void parse_key_topics_line(snapshot_build& build, char* rest) {
    char* cursor = nullptr;
    char* username = next_token(rest, &cursor);
    if (username == nullptr) return;
    key_topics* record = add_record(build.key_topics_table);
    if (record == nullptr) return;
    record->username = mem_strdup(username);
    append_rest(record->topics, &cursor);
    index_username(build.key_topics_index, build.key_topics_table.records,
                   build.key_topics_table.count - 1);
}

void parse_key_line(snapshot_build& build, char* rest) {
    char* cursor = nullptr;
    char* username = next_token(rest, &cursor);
    char* key = username != nullptr ? next_token(nullptr, &cursor) : nullptr;
    if (key == nullptr) return;
    credential_key* record = add_record(build.key_list);
    if (record == nullptr) return;
    record->username = mem_strdup(username);
    record->key = mem_strdup(key);
}

}  // namespace

void parse_snapshot_line(snapshot_build& build, char* line) {
    // A record line is its capital letter and exactly one space; anything
    // else (a tab, a blank, a lower-case letter, "#") makes it ignored.
    if (line[0] == '\0') return;
    if (line[1] == ' ') {
        char* rest = line + 2;
        switch (line[0]) {
            case 'F': parse_grants_line(build, rest); return;
            case 'X': parse_exclusions_line(build, rest); return;
            case 'R': parse_rule_line(build, rest); return;
            case 'S': parse_key_topics_line(build, rest); return;
            case 'K': parse_key_line(build, rest); return;
            default: return;
        }
    }
    if (line[0] == 'T' && line[1] == 'S' && line[2] == ' ') build.has_ts_mark = true;
}

void release_tables(record_table<user_grants>& grants, record_table<access_rule>& rules,
                    record_table<key_topics>& key_topics_table, username_index& grants_index,
                    username_index& key_topics_index) {
    for (int32_t i = 0; i < grants.count; ++i) {
        mem_free(grants.records[i].username);
        string_list_release(grants.records[i].grants);
        string_list_release(grants.records[i].exclusions);
    }
    mem_free(grants.records);
    grants = {};
    for (int32_t i = 0; i < rules.count; ++i) {
        mem_free(rules.records[i].filter);
        mem_free(rules.records[i].grant_template);
    }
    mem_free(rules.records);
    rules = {};
    for (int32_t i = 0; i < key_topics_table.count; ++i) {
        mem_free(key_topics_table.records[i].username);
        string_list_release(key_topics_table.records[i].topics);
    }
    mem_free(key_topics_table.records);
    key_topics_table = {};
    release_username_index(grants_index);
    release_username_index(key_topics_index);
}

void release_key_records(record_table<credential_key>& key_list) {
    for (int32_t i = 0; i < key_list.count; ++i) {
        mem_free(key_list.records[i].username);
        mem_free(key_list.records[i].key);
    }
    mem_free(key_list.records);
    key_list = {};
}

}  // namespace bx
