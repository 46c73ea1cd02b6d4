// Loading the snapshot file at once (a load job run to its end), and the
// release of the tables and the key list. Everything here runs under
// snapshot_lock (or at cleanup, when no check runs).
#include "snapshot/permission_snapshot.h"

#include <cstdint>
#include <cstdio>

#include "platform/file_version.h"
#include "snapshot/snapshot_build.h"
#include "snapshot/snapshot_load_job.h"

namespace bx {
namespace {

// Runs a begun job to its end and puts it in force at once: the loads of
// start-up, the tool and the tests. False when the load could not go on;
// then nothing changed.
bool run_load_to_end(snapshot_load_job& job, permission_snapshot& snapshot, string_list* revoked) {
    if (step_snapshot_load(job, snapshot, unlimited_load_budget) != load_progress::ready) return false;
    string_list found{};
    swap_snapshot_load(job, snapshot, found);
    if (revoked != nullptr && revoked->count == 0) {
        string_list_release(*revoked);
        *revoked = found;
        found = string_list{};
    } else if (revoked != nullptr) {
        for (int32_t i = 0; i < found.count; ++i) string_list_append(*revoked, found.items[i]);
    }
    string_list_release(found);
    release_retired_snapshot(job, unlimited_load_budget);
    return true;
}

}  // namespace

bool load_snapshot(permission_snapshot& snapshot, const char* path, string_list* revoked,
                   file_version* version_read, const parse_observer* observer) {
    snapshot_load_job job{};
    if (!begin_snapshot_load(job, path, revoked != nullptr, observer)) return false;
    if (version_read != nullptr && job.version.size >= 0) *version_read = job.version;
    return run_load_to_end(job, snapshot, revoked);
}

bool load_snapshot_text(permission_snapshot& snapshot, const char* text, size_t length, string_list* revoked,
                        const parse_observer* observer) {
    snapshot_load_job job{};
    begin_snapshot_load_text(job, text, length, revoked != nullptr, observer);
    return run_load_to_end(job, snapshot, revoked);
}

void free_snapshot_tables(permission_snapshot& snapshot) {
    release_tables(snapshot);
}

void free_key_list(permission_snapshot& snapshot) {
    release_key_records(snapshot.key_list, snapshot.key_text);
    release_username_index(snapshot.key_index);
    snapshot.key_list_loaded = false;
}

}  // namespace bx
