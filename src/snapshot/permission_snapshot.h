// The permission snapshot in memory: the user_grants, access_rule and
// key_topics tables of the last load, the username indexes built with them,
// and the credential key list in force. snapshot_lock guards all of it.
#pragma once

#include <cstdint>

#include "platform/file_version.h"
#include "snapshot/parse_observer.h"
#include "snapshot/text_arena.h"
#include "snapshot/username_index.h"
#include "util/alloc.h"
#include "util/string_list.h"

namespace bx {

// The texts of the records, and the item arrays of their lists, live in the
// text arena of their table or key list and are released with it; the lists
// are never appended to after a load.
struct user_grants {          // an F line and the X lines of its user
    char* username;           // null when the copy failed: matches nobody
    string_list grants;
    string_list exclusions;
    int32_t line;             // the F line's number in the file, from 1
};

struct access_rule {          // an R line
    int32_t access;           // 1, 2, 4, or -1 for any access kind
    char* filter;             // null: the rule is never used
    char* grant_template;     // null: the rule is never used
    bool is_public;
    int32_t line;             // the R line's number
};

struct key_topics {           // an S line
    char* username;
    string_list topics;
    int32_t line;             // the S line's number
};

struct credential_key {       // a K line
    char* username;
    char* key;                // null counts as a changed key
    int32_t line;             // the K line's number
};

template <class Record>
struct record_table {
    Record* records;          // in file order; owned, a large block of capacity records
    int32_t count;
    int32_t capacity;
};

// Frees a table's array and leaves the table empty.
template <class Record>
void release_table_array(record_table<Record>& table) {
    mem_free_large(table.records, sizeof(Record) * static_cast<size_t>(table.capacity));
    table = record_table<Record>{};
}

struct permission_snapshot {
    record_table<user_grants> grants;
    record_table<access_rule> rules;
    record_table<key_topics> key_topics_table;
    // First record of each username in the two tables above, built with
    // them; when one could not be built, lookups scan its table.
    username_index grants_index;
    username_index key_topics_index;
    text_arena table_texts;                 // texts of the three tables
    record_table<credential_key> key_list;  // may come from an older load
    text_arena key_texts;                   // texts of the key list
    // Unused: a load job builds the index over its new key list for the
    // comparison and frees it after the swap. Released with the key list.
    username_index key_index;
    bool key_list_loaded;
};

// REQUIRES: snapshot_lock held. Reads the file at `path` into new tables and
// installs them (a load job run to its end at once); when `revoked` is
// given, appends the usernames whose credential key was removed or changed;
// when `version_read` is given and the open file can be examined, it
// receives that file's version; when `observer` is given, it is told about
// the lines as they are parsed. False when the file cannot be opened or the
// load cannot go on (a read error, the file rewritten in place while read,
// memory short): then nothing changes.
bool load_snapshot(permission_snapshot& snapshot, const char* path, string_list* revoked,
                   file_version* version_read = nullptr, const parse_observer* observer = nullptr);
// The same for `length` bytes already read (the whole file), parsed as a
// file of those bytes would be; the caller keeps them. False when memory
// was short: then nothing changes.
bool load_snapshot_text(permission_snapshot& snapshot, const char* text, size_t length, string_list* revoked,
                        const parse_observer* observer = nullptr);
// REQUIRES: snapshot_lock held, or no check running. Releases the three
// tables and their indexes (not the key list) and leaves them empty.
void free_snapshot_tables(permission_snapshot& snapshot);
// Same requirement. Releases the key list and the key index slots;
// key_list_loaded becomes false.
void free_key_list(permission_snapshot& snapshot);

}  // namespace bx
