// The permission snapshot in memory: the user_grants, access_rule and
// key_topics tables of the last load, the username indexes built with them,
// the credential key list in force, and the text blocks their records point
// into. snapshot_lock guards all of it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/file_version.h"
#include "snapshot/parse_observer.h"
#include "snapshot/text_block.h"
#include "snapshot/username_index.h"
#include "util/alloc.h"
#include "util/string_list.h"
#include "util/tokens.h"

namespace bx {

// The token after `token` on its line: past its NUL and the separators that
// followed it. Only for a token that is not the last of its line.
inline const char* next_line_token(const char* token) {
    while (*token != '\0') ++token;
    ++token;
    while (is_token_separator(*token)) ++token;
    return token;
}

// A run of `count` tokens of one line, the first at `first`, each after the
// one before it (next_line_token).
struct token_run {
    text_offset first;
    int32_t count;
};

// The exclusions of one X line, added to the F record its user had first
// among the F lines before it; the runs of a record are chained in file
// order.
struct exclusion_run {
    token_run tokens;
    int32_t next_plus_one;  // the record's next run in the run table; 0: last
    int32_t line;           // the X line's number
};

struct user_grants {          // an F line and the X lines of its user
    text_offset username;     // its grants are the tokens after it
    int32_t grant_count;
    int32_t first_run_plus_one;  // its first exclusion run; 0: none
    int32_t line;             // the F line's number in the file, from 1
};

struct access_rule {          // an R line
    int32_t access;           // 1, 2, 4, or -1 for any access kind
    text_offset filter;
    text_offset grant_template;
    bool is_public;
    int32_t line;             // the R line's number
};

struct key_topics {           // an S line
    text_offset username;     // its topics are the tokens after it
    int32_t topic_count;
    int32_t line;             // the S line's number
};

struct credential_key {       // a K line
    text_offset username;
    text_offset key;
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

// The tables of one load, the username indexes built with them and the
// block their texts are in: what a snapshot holds, what a load builds and
// what a swap retires, moved whole between them.
struct snapshot_tables {
    record_table<user_grants> grants;
    record_table<access_rule> rules;
    record_table<key_topics> key_topics_table;
    record_table<exclusion_run> exclusion_runs;  // of the grants records
    // First record of each username in the grants and key topics tables,
    // built with them; when one could not be built, lookups scan its table.
    username_index grants_index;
    username_index key_topics_index;
    text_block* table_text;                 // texts of the tables above; one holder
};

struct permission_snapshot : snapshot_tables {
    record_table<credential_key> key_list;  // may come from an older load
    text_block* key_text;                   // texts of the key list
    // Unused: a load job builds the index over its new key list for the
    // comparison and frees it after the swap. Released with the key list.
    username_index key_index;
    bool key_list_loaded;
};

// Readers of the records. The texts of the tables are in table_text, those
// of the key list in key_text.
inline const char* table_text(const permission_snapshot& snapshot, text_offset offset) {
    return text_at(snapshot.table_text, offset);
}
inline const char* key_text(const permission_snapshot& snapshot, text_offset offset) {
    return text_at(snapshot.key_text, offset);
}
inline const char* table_text_base(const permission_snapshot& snapshot) {
    return snapshot.table_text != nullptr ? snapshot.table_text->bytes : nullptr;
}

// Walks the texts of a list in order: next() gives each text, then null.
// A grants or topics list is one run of tokens; the exclusions of a record
// are the runs of its chain.
class text_list_walk {
public:
    text_list_walk(const char* base, token_run run, const exclusion_run* chain = nullptr, int32_t next_run = 0)
        : base_(base), next_(run.count > 0 ? base + run.first : nullptr), left_(run.count), runs_(chain),
          next_run_(next_run) {}
    const char* next() {
        while (left_ == 0) {
            if (runs_ == nullptr || next_run_ == 0) return nullptr;
            const exclusion_run& run = runs_[next_run_ - 1];
            next_run_ = run.next_plus_one;
            left_ = run.tokens.count;
            next_ = left_ > 0 ? base_ + run.tokens.first : nullptr;
        }
        const char* text = next_;
        if (--left_ > 0) next_ = next_line_token(text);
        return text;
    }

private:
    const char* base_;
    const char* next_;
    int32_t left_;
    const exclusion_run* runs_;
    int32_t next_run_;
};

// The lists of the records, for the decision and the tool.
text_list_walk grants_of(const permission_snapshot& snapshot, const user_grants& record);
text_list_walk exclusions_of(const permission_snapshot& snapshot, const user_grants& record);
text_list_walk topics_of(const permission_snapshot& snapshot, const key_topics& record);

// REQUIRES: snapshot_lock held. Reads the file at `path` into new tables and
// installs them (a load job run to its end at once); when `revoked` is
// given, appends the usernames whose credential key was removed or changed;
// when `version_read` is given and the open file can be examined, it
// receives that file's version; when `observer` is given, it is told about
// the lines as they are parsed. False when the file cannot be opened, is too
// large to load (over text_block_max bytes) or the load cannot go on (a read
// error, the file rewritten in place while read, memory short): then nothing
// changes.
bool load_snapshot(permission_snapshot& snapshot, const char* path, string_list* revoked,
                   file_version* version_read = nullptr, const parse_observer* observer = nullptr);
// The same for `length` bytes already read (the whole file), parsed as a
// file of those bytes would be; the caller keeps them. False when memory
// was short: then nothing changes.
bool load_snapshot_text(permission_snapshot& snapshot, const char* text, size_t length, string_list* revoked,
                        const parse_observer* observer = nullptr);
// REQUIRES: snapshot_lock held, or no check running. Releases the tables,
// their indexes and their block (not the key list) and leaves them empty.
void free_snapshot_tables(permission_snapshot& snapshot);
// Same requirement. Releases the key list, its block and the key index
// slots; key_list_loaded becomes false.
void free_key_list(permission_snapshot& snapshot);

}  // namespace bx
