// Keeping the snapshot current: the poll of the file's version, the reload
// and the queue of revoked usernames. The poll time is an
// atomic read without a lock; the version of the last reload is written
// under snapshot_lock and read without it only as a quick test; the queue
// is guarded by snapshot_lock.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/lock.h"
#include "snapshot/load_report.h"
#include "snapshot/permission_snapshot.h"
#include "util/string_list.h"

namespace bx {

struct revocation_queue {
    string_list names;        // each username at most once
    int64_t* times;           // revocation time (whole seconds) per name
    int32_t times_capacity;
};

struct snapshot_refresh_state {
    std::atomic<uint64_t> last_poll_tick{0};  // written without a lock
    // The last poll (or the first load) that read the file's version; a
    // poll after it failed to. Written without a lock.
    std::atomic<uint64_t> version_read_tick{0};
    // The version of the file the last reload read (size -1: none yet).
    // Written under snapshot_lock; a torn read without it only costs one
    // more comparison under the lock.
    std::atomic<int64_t> loaded_mtime_seconds{0};
    std::atomic<int32_t> loaded_mtime_nanoseconds{0};
    std::atomic<int64_t> loaded_size{-1};
    std::atomic<uint64_t> loaded_volume{0};
    std::atomic<uint64_t> loaded_file_index{0};
    std::atomic<int64_t> loaded_change_seconds{0};
    std::atomic<int32_t> loaded_change_nanoseconds{0};
    revocation_queue queue{};                 // snapshot_lock
    // Whether the queue holds a username: written under snapshot_lock with
    // the queue, read without it so the checks skip the lock while nothing
    // waits.
    std::atomic<bool> queue_filled{false};
};

// REQUIRES: snapshot_lock held. The load at start-up: reports nobody, and
// records the version of the file it read, so the first poll reloads the
// file only when it changed since. False when the file cannot be opened.
bool load_first_snapshot(snapshot_refresh_state& refresh, permission_snapshot& snapshot, const char* path,
                         load_report* report = nullptr);
// Takes `snapshot_lock` for a reload; call with no lock held. Reloads
// `snapshot` from `path` when the file's version (identity, modification
// and change times at full resolution, and size) changed, polled at most
// every 2000 ms; a version
// that could not be opened is tried again at the next poll. Queues the
// usernames whose credential key changed, with the later of the modification
// and change times of the file read, in whole seconds: sessions that logged
// in at or before it are dropped.
// With `report`, a load is counted and timed into it; true when a new
// version was tried (opened or not), so the report tells of it.
bool reload_snapshot_if_changed(snapshot_refresh_state& refresh, permission_snapshot& snapshot,
                                platform_lock& snapshot_lock, const char* path, load_report* report = nullptr);
// The least time between two polls of the file's version.
inline constexpr uint64_t poll_interval_ms = 2000;

// Without a lock: whether a poll would be due at `now`, which the caller
// read just before. A check that finds none due skips the reload's own
// clock read; one that finds it due lets the reload decide again. Inline:
// every check of the version 4 module asks.
inline bool snapshot_poll_due(const snapshot_refresh_state& refresh, uint64_t now) {
    return now - refresh.last_poll_tick.load(std::memory_order_relaxed) >= poll_interval_ms;
}
// No lock: for cleanup. Frees the queue without carrying it out.
void release_revocation_queue(revocation_queue& queue);

}  // namespace bx
