// snapshot_load_job: one load of the snapshot file as a job of begin, steps
// that each end at a deadline, and a swap, so a big load never holds the
// thread (or snapshot_lock) for long; the snapshot in force decides every
// check until the swap. After the swap the replaced tables are freed in
// steps too. The job takes no lock: its owner runs it on one thread at a
// time (the plugin's load owner flag). Only the swap writes the snapshot in
// force, under snapshot_lock; the steps read its key list without the lock,
// which is sound because only the job's owner ever writes it.
#pragma once

#include <cstdint>
#include <cstdio>

#include "platform/file_version.h"
#include "snapshot/line_reader.h"
#include "snapshot/parse_observer.h"
#include "snapshot/permission_snapshot.h"
#include "snapshot/snapshot_build.h"
#include "util/string_list.h"

namespace bx {

enum class load_stage : uint8_t {
    idle,              // no load, nothing to free
    reading,           // reading the file into the block, counting its lines by kind
    lines,             // parsing the lines into tables sized by the counts
    grants_index,      // indexing the F records
    exclusion_owners,  // finding the F record of each X line
    exclusion_counts,  // clearing the counts the owners' search left
    exclusion_chains,  // chaining the X lines' runs to their F records, last first
    key_topics_index,  // indexing the S records
    key_index,         // indexing the new key list for the comparison
    key_comparison,    // comparing the key list in force with the new one
    ready,             // built: waiting for the swap
    releasing,         // freeing the tables the swap replaced
};

// The tables a swap replaced, freed a piece a step.
struct retired_snapshot : snapshot_tables {
    record_table<credential_key> key_list;
    text_block* key_text;     // one holder of the block the key list named
    username_index key_index;
};

// The big units of work (a first touch of a fresh large page, a large
// block freed) a load did: how many, and the longest by the monotonic clock
// (timed only in steps with a deadline).
struct big_unit_record {
    int32_t done;
    uint64_t longest_us;
};

// The tables a load fills from its lines, whose large pages it touches
// ahead: grants, exclusion runs, rules, key topics and the key list.
inline constexpr int32_t built_tables = 5;

struct snapshot_load_job {
    load_stage stage;
    std::FILE* file;          // owned until the file is read to its end; null for a text
    const char* path;         // of the file, not owned (it must stay while the job runs); null for a text
    line_reader reader;       // owns the block until the last line is read
    snapshot_line_counts counts;  // of the lines read, by kind: the tables' sizes
    snapshot_build build;     // build.table_text: the reader's block, then its own holder
    file_version version;     // of the open file; size -1 when it could not be examined
    bool compare_keys;        // the revoked users are wanted
    bool unique_names;        // key_names_unique of the new key list
    int32_t named_keys;       // records of the new key list indexed so far that have a username
    int32_t position;         // progress within the stage
    size_t slots_touched;     // bytes of the index being built whose pages were touched
    size_t table_pages_touched[built_tables];  // bytes of each large table whose large pages
                                               // were touched
    size_t block_pages_touched;     // bytes of the block whose large pages were touched
    big_unit_record big_units;      // of this load and the freeing after it
    string_list revoked;      // users whose key changed, as compared so far
    username_index key_index; // over the new key list, for the comparison
    bool broken;              // begin could not set the load up: the first step fails it
    retired_snapshot retired;
    // Over the job's steps: their time summed, the longest one and how many,
    // by the monotonic clock (a step runs on one thread without waiting).
    uint64_t step_microseconds;
    uint64_t longest_step_microseconds;
    int32_t steps;
};

// Limits of one step: it ends once the monotonic clock (system_tick_us)
// reaches `deadline_us`, checked every few hundred units of work (lines,
// records) so a small snapshot is loaded in one step; `max_units`, when
// above 0, also ends it after that many units (at least one is done).
struct load_budget {
    uint64_t deadline_us;
    int32_t max_units;
};

inline constexpr load_budget unlimited_load_budget{UINT64_MAX, 0};

enum class load_progress : uint8_t {
    working,   // call step_snapshot_load again
    ready,     // built: swap_snapshot_load puts it in force
    failed,    // abandoned: what it built is freed; the job is idle
};

// Opens `path` (a regular file, with delete sharing on Windows, so a writer
// may replace it during the load) and reads its version from the open
// handle. REQUIRES: the job is idle; `path` stays while the job runs (the
// end of the read looks again at what the path names). False when the file
// cannot be opened: the job stays idle. With `compare_keys` the load finds
// the users whose key changed; with `observer` it is told about the lines.
bool begin_snapshot_load(snapshot_load_job& job, const char* path, bool compare_keys,
                         const parse_observer* observer = nullptr);
// The same for `length` bytes already read (the whole file), which must
// stay while the job runs. Always begins.
void begin_snapshot_load_text(snapshot_load_job& job, const char* text, size_t length, bool compare_keys,
                              const parse_observer* observer = nullptr);
// Works on the load until the budget is spent or the load is built.
// `in_force` is the snapshot the load will replace; only its key list is
// read. A load that cannot go on (a read error, the file written in place
// while it was read, a file that outgrew the block after its version
// changed or when the block could not grow, any allocation that failed)
// frees what it built and fails, leaving the snapshot in force as it was. The file is closed as soon as it is read
// to its end, before the lines read last are parsed.
load_progress step_snapshot_load(snapshot_load_job& job, const permission_snapshot& in_force,
                                 const load_budget& budget);
// REQUIRES: the job is ready; snapshot_lock held. Installs the new tables
// and, when the load saw a TS mark, its key list, in a few pointer moves;
// the replaced ones wait in the job to be freed (release_retired_snapshot,
// after the lock is left). Moves the revoked users into `revoked`
// (released first). The job is then releasing.
void swap_snapshot_load(snapshot_load_job& job, permission_snapshot& snapshot, string_list& revoked);
// Frees the replaced tables a piece at a time until the budget is spent;
// true once all are freed (the job is idle then). With `after_other_work`
// (the caller stepped the load with the same budget just before), even the
// first large block is freed only when it fits before the deadline.
bool release_retired_snapshot(snapshot_load_job& job, const load_budget& budget, bool after_other_work = false);
// Abandons whatever the job holds (a load under way, tables to free); the
// job becomes idle.
void abandon_snapshot_load(snapshot_load_job& job);
// Whether the job is building a load (not idle, not releasing).
inline bool snapshot_load_running(const snapshot_load_job& job) {
    return job.stage != load_stage::idle && job.stage != load_stage::releasing;
}

}  // namespace bx
