// Parsing of one snapshot line into a load in progress: the record kind by
// the line's first bytes, then its tokens, copied into the load's text
// arenas. Runs under snapshot_lock with the load that owns the build.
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

char* copy_token(text_arena& arena, const char* token) {
    return arena_copy(arena, token, std::strlen(token));
}

// The number of tokens left after `cursor`, without changing the line.
int32_t count_tokens(const char* cursor) {
    int32_t count = 0;
    const char* at = cursor + std::strspn(cursor, token_separators);
    while (*at != '\0' && count < INT32_MAX) {
        ++count;
        at += std::strcspn(at, token_separators);
        at += std::strspn(at, token_separators);
    }
    return count;
}

// Fills an empty list with copies of the tokens left on the line, its item
// array sized to fit. What cannot be copied is left out.
void copy_rest(text_arena& arena, string_list& list, char** cursor) {
    int32_t count = *cursor != nullptr ? count_tokens(*cursor) : 0;
    if (count == 0) return;
    char** items = arena_pointers(arena, static_cast<size_t>(count));
    if (items == nullptr) return;
    list.items = items;
    list.capacity = count;
    while (list.count < count) {
        char* token = next_token(nullptr, cursor);
        if (token == nullptr) break;
        char* copy = copy_token(arena, token);
        if (copy != nullptr) list.items[list.count++] = copy;
    }
}

// Adds copies of the tokens left on the line to a list that may hold items
// already (the exclusions of several X lines), in a new item array.
void append_rest(text_arena& arena, string_list& list, char** cursor) {
    int32_t more = *cursor != nullptr ? count_tokens(*cursor) : 0;
    if (more == 0) return;
    if (list.count > INT32_MAX - more) return;
    if (list.capacity - list.count < more) {
        // Arrays grow by doubling so many X lines of one user stay linear;
        // the old array stays in the arena until the load is released.
        int64_t wanted = list.capacity == 0 ? 8 : list.capacity;
        while (wanted < static_cast<int64_t>(list.count) + more) wanted *= 2;
        if (wanted > INT32_MAX) wanted = static_cast<int64_t>(list.count) + more;
        char** items = arena_pointers(arena, static_cast<size_t>(wanted));
        if (items == nullptr) return;
        for (int32_t i = 0; i < list.count; ++i) items[i] = list.items[i];
        list.items = items;
        list.capacity = static_cast<int32_t>(wanted);
    }
    while (list.count < list.capacity) {
        char* token = next_token(nullptr, cursor);
        if (token == nullptr) break;
        char* copy = copy_token(arena, token);
        if (copy != nullptr) list.items[list.count++] = copy;
    }
}

void parse_grants_line(snapshot_build& build, char* rest) {
    char* cursor = nullptr;
    char* username = next_token(rest, &cursor);
    if (username == nullptr) return;
    user_grants* record = add_record(build.grants);
    if (record == nullptr) return;
    record->username = copy_token(build.table_texts, username);
    copy_rest(build.table_texts, record->grants, &cursor);
    index_username(build.grants_index, build.grants.records, build.grants.count - 1);
}

void parse_exclusions_line(snapshot_build& build, char* rest) {
    char* cursor = nullptr;
    char* username = next_token(rest, &cursor);
    if (username == nullptr || build.grants.count == 0) return;
    int32_t position =
        find_username(build.grants_index, build.grants.records, build.grants.count, username);
    if (position < 0) return;
    append_rest(build.table_texts, build.grants.records[position].exclusions, &cursor);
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
    record->filter = copy_token(build.table_texts, filter);
    record->grant_template = copy_token(build.table_texts, grant_template);
    record->is_public = visibility != nullptr && std::strcmp(visibility, "public") == 0;
}

void parse_key_topics_line(snapshot_build& build, char* rest) {
    char* cursor = nullptr;
    char* username = next_token(rest, &cursor);
    if (username == nullptr) return;
    key_topics* record = add_record(build.key_topics_table);
    if (record == nullptr) return;
    record->username = copy_token(build.table_texts, username);
    copy_rest(build.table_texts, record->topics, &cursor);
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
    record->username = copy_token(build.key_texts, username);
    record->key = copy_token(build.key_texts, key);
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
                    username_index& key_topics_index, text_arena& table_texts) {
    // The records' texts and item arrays all live in the arena.
    mem_free(grants.records);
    grants = {};
    mem_free(rules.records);
    rules = {};
    mem_free(key_topics_table.records);
    key_topics_table = {};
    release_username_index(grants_index);
    release_username_index(key_topics_index);
    release_text_arena(table_texts);
}

void release_key_records(record_table<credential_key>& key_list, text_arena& key_texts) {
    mem_free(key_list.records);
    key_list = {};
    release_text_arena(key_texts);
}

}  // namespace bx
