// load_report: what one snapshot load read, for the log: the records per
// kind, the lines ignored (how many, and the first few), the TS mark, the
// users whose key changed, and how long it took. Filled through the
// parser's observer while the loader holds snapshot_lock, so it takes no
// lock; the caller owns it.
#pragma once

#include <cstdint>

#include "snapshot/parse_observer.h"
#include "platform/file_version.h"
#include "snapshot/permission_snapshot.h"
#include "util/string_list.h"

namespace bx {

inline constexpr int32_t ignored_lines_named = 5;

struct load_report {
    bool opened;               // false: the file could not be opened, or the load not finished
    bool abandoned;            // the file was opened but the load could not go on
    int32_t grants;            // F records
    int32_t exclusion_lines;   // X lines that added exclusions
    int32_t rules;             // R records
    int32_t key_topics;        // S records
    int32_t key_lines;         // K lines read
    bool ts_mark;
    int32_t ignored;           // lines ignored
    int32_t first_ignored[ignored_lines_named];
    int32_t revoked;           // users whose key changed or disappeared
    uint64_t microseconds;     // the load's steps together, by the monotonic clock
    int32_t slices;            // steps the load took
    uint64_t longest_slice_microseconds;
};

struct snapshot_load_job;

// The observer that counts a load's lines into `report`.
parse_observer load_report_observer(load_report& report);
// Fills the figures of a load that `job` has just swapped into `snapshot`
// (or that failed, with `opened` false), `revoked` users found.
void finish_load_report(load_report& report, const snapshot_load_job& job, const permission_snapshot& snapshot,
                        bool opened, int32_t revoked);

// REQUIRES: snapshot_lock held. load_snapshot, counted and timed into
// `report` (null: as load_snapshot alone). The count of revoked usernames
// is taken from `revoked`.
bool load_snapshot_reported(permission_snapshot& snapshot, const char* path, string_list* revoked,
                            file_version* version_read, load_report* report);

}  // namespace bx
