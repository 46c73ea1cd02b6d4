// snapshot_build: the tables, indexes and key list of a load in progress,
// and the parsing of one snapshot line into them. Owned by the load that
// runs under snapshot_lock; nobody else sees it until it is installed.
#pragma once

#include "snapshot/parse_observer.h"
#include "snapshot/permission_snapshot.h"

namespace bx {

// An X line waiting for the index of the F records, which is built in one
// go after the last line.
struct waiting_exclusions {
    char* text;              // the line's tokens, username first, in the table texts
    int32_t count;           // tokens in `text`
    int32_t grants_before;   // F records read before the line
    int32_t line;            // the X line's number
};

struct snapshot_build {
    record_table<user_grants> grants;
    record_table<access_rule> rules;
    record_table<key_topics> key_topics_table;
    username_index grants_index;
    username_index key_topics_index;
    text_arena table_texts;
    record_table<credential_key> key_list;
    text_arena key_texts;
    record_table<waiting_exclusions> exclusions;  // in file order
    bool has_ts_mark;
    int32_t line;                      // the number of the line being parsed
    const parse_observer* observer;    // null: nobody is told
};

// Adds what `line` says to `build`; ignored lines change nothing. The line
// is tokenized in place. REQUIRES: line_read_ahead readable bytes after the
// line's NUL, as the line reader gives.
void parse_snapshot_line(snapshot_build& build, char* line);
// After the last line: indexes the F and S records and adds the X lines'
// exclusions to the first F record of their user read before them.
void finish_snapshot_lines(snapshot_build& build);
// The exclusions part of that, for the waiting X lines [from, to), in
// order; the F records must be indexed already. A load that runs in steps
// calls it a range at a time.
void add_waiting_exclusions(snapshot_build& build, int32_t from, int32_t to);

// Releases the tables, their indexes and their texts.
void release_tables(record_table<user_grants>& grants, record_table<access_rule>& rules,
                    record_table<key_topics>& key_topics_table, username_index& grants_index,
                    username_index& key_topics_index, text_arena& table_texts);
// Whether `new_index` indexes every named record of `new_keys` (no username
// held twice), so report_changed_keys_between may compare by position.
bool key_names_unique(const record_table<credential_key>& new_keys, const username_index& new_index);
// report_changed_keys for the records [from, to) of `old_keys`, with
// `unique_names` from key_names_unique: a load in steps compares a range at
// a time.
void report_changed_keys_between(const record_table<credential_key>& old_keys,
                                 const record_table<credential_key>& new_keys, const username_index& new_index,
                                 bool unique_names, int32_t from, int32_t to, string_list& revoked);
// Appends to `revoked` the username of every record of `old_keys`, in order,
// whose first namesake in `new_keys` is missing or has another or an absent
// key. Records without a username are passed over. `new_index` indexes
// `new_keys`; when it is not usable the first namesakes are scanned for.
void report_changed_keys(const record_table<credential_key>& old_keys,
                         const record_table<credential_key>& new_keys, const username_index& new_index,
                         string_list& revoked);
// Releases a key list and its texts.
void release_key_records(record_table<credential_key>& key_list, text_arena& key_texts);

}  // namespace bx
