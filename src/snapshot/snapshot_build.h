// snapshot_build: the tables, indexes and key list of a load in progress,
// and the parsing of one snapshot line into them. Owned by the load job,
// which builds it without a lock on one thread at a time; nobody else sees
// it until the swap installs it under snapshot_lock.
#pragma once

#include <cstdint>

#include "snapshot/parse_observer.h"
#include "snapshot/permission_snapshot.h"

namespace bx {

// The tables being built, with table_text the block the lines are read
// into. While lines are read, exclusion_runs holds the X lines in file
// order, each waiting for the index of the F records, which is built in one
// go after the last line: tokens (username first, then the exclusions), the
// F records read before it in next_plus_one, and its line. After the last
// line the same array holds the exclusion runs.
struct snapshot_build : snapshot_tables {
    record_table<credential_key> key_list;
    bool has_ts_mark;
    int32_t line;                      // the number of the line being parsed
    const parse_observer* observer;    // null: nobody is told
};

// The lines of a file that may each make one record, by kind: a line that
// parse_snapshot_line reads as an F, X, R, S or K line counts here, whether
// or not its tokens then make a record, so each is at least the number of
// records of its table. Counted before any line is parsed, they size the
// tables once, at their final size, and no table grows while lines are
// parsed.
struct snapshot_line_counts {
    int32_t grants;
    int32_t exclusions;
    int32_t rules;
    int32_t key_topics;
    int32_t keys;
};

// Counts `line` (its first two bytes: the record letter and a space) in
// `counts`; saturates at INT32_MAX. REQUIRES: two readable bytes at `line`.
// Inline: the count runs once a line.
inline void count_snapshot_line(snapshot_line_counts& counts, const char* line) {
    if (line[1] != ' ') return;
    int32_t* count = nullptr;
    switch (line[0]) {
        case 'F': count = &counts.grants; break;
        case 'X': count = &counts.exclusions; break;
        case 'R': count = &counts.rules; break;
        case 'S': count = &counts.key_topics; break;
        case 'K': count = &counts.keys; break;
        default: return;
    }
    if (*count < INT32_MAX) ++*count;
}
// Allocates each empty table of `build` at the size `counts` gives it (an
// empty count allocates nothing); false when memory is short, with what was
// allocated left in `build` for its release.
bool size_snapshot_tables(snapshot_build& build, const snapshot_line_counts& counts);

// Adds what `line` says to `build`; ignored lines change nothing. The line
// is tokenized in place and its records name their texts by their offsets
// in build.table_text. Returns the NUL that ends the line's text (the
// parse walks to it anyway, so the caller need not search for it).
// REQUIRES: `line` lies in build.table_text, with line_read_ahead readable
// bytes after its NUL, as the line reader gives.
char* parse_snapshot_line(snapshot_build& build, char* line);
// After the last line: indexes the F and S records and chains the X lines'
// exclusions to the first F record of their user read before them. It
// allocates nothing but the indexes.
void finish_snapshot_lines(snapshot_build& build);
// The exclusions part of that, in three passes over the X lines, each a
// range at a time for a load that runs in steps; the F records must be
// indexed already, and each pass must cover every X line before the next
// begins. First, in order over [from, to): find each line's F record and
// count the exclusions of each record (the observer is told).
void find_exclusion_owners(snapshot_build& build, int32_t from, int32_t to);
// Second, over [from, to) in any order: clear the counts of the records
// found.
void clear_exclusion_counts(snapshot_build& build, int32_t from, int32_t to);
// Third, backwards: the lines [from, to), last first, become runs chained
// in front of their record's chain; ranges must go from the last line to
// the first, so the chains come out in file order.
void chain_exclusion_runs(snapshot_build& build, int32_t from, int32_t to);

// Releases the tables, their indexes and their hold on their block, and
// leaves them empty.
void release_tables(snapshot_tables& tables);
// Whether `new_index` indexes every named record of `new_keys` (no username
// held twice), so report_changed_keys_between may compare by position.
bool key_names_unique(const record_table<credential_key>& new_keys, const username_index& new_index);
// report_changed_keys for the records [from, to) of `old_keys`, with
// `unique_names` from key_names_unique: a load in steps compares a range at
// a time.
void report_changed_keys_between(const record_table<credential_key>& old_keys, const char* old_texts,
                                 const record_table<credential_key>& new_keys, const char* new_texts,
                                 const username_index& new_index, bool unique_names, int32_t from, int32_t to,
                                 string_list& revoked);
// Appends to `revoked` the username of every record of `old_keys`, in order,
// whose first namesake in `new_keys` is missing or has another or an absent
// key. Records without a username are passed over. `new_index` indexes
// `new_keys`; when it is not usable the first namesakes are scanned for.
// The texts of each list are in the block given with it.
void report_changed_keys(const record_table<credential_key>& old_keys, const char* old_texts,
                         const record_table<credential_key>& new_keys, const char* new_texts,
                         const username_index& new_index, string_list& revoked);
// Releases a key list and its hold on its block.
void release_key_records(record_table<credential_key>& key_list, text_block*& key_text);

}  // namespace bx
