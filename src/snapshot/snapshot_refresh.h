// Keeping the snapshot current: the poll of the file's version, the reload
// as a load job run in steps, and the queue of revoked usernames. The poll
// time is an atomic read without a lock; the version of the last reload is
// written under snapshot_lock and read without it only as a quick test; the
// queue is guarded by snapshot_lock. The load job, its report and the
// version it read belong to the one thread that holds `load_owner`; only
// that thread writes the snapshot in force, under snapshot_lock.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/lock.h"
#include "snapshot/load_report.h"
#include "snapshot/permission_snapshot.h"
#include "snapshot/snapshot_load_job.h"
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

    // Claimed (set from false) by the thread that works on the load job, so
    // one thread at a time steps it and no check waits for it.
    std::atomic<bool> load_owner{false};
    // Whether the job holds a load under way or tables to free: read without
    // a lock by the checks, which step it while it does.
    std::atomic<bool> load_pending{false};
    snapshot_load_job job{};                  // load_owner
    file_version job_polled{};                // load_owner: the version the poll saw
    bool job_reported = false;                // load_owner: the job counts into job_report
    load_report job_report{};                 // load_owner
    parse_observer job_observer{};            // load_owner
};

// REQUIRES: snapshot_lock held. The load at start-up: reports nobody, and
// records the version of the file it read, so the first poll reloads the
// file only when it changed since. False when the file cannot be opened.
bool load_first_snapshot(snapshot_refresh_state& refresh, permission_snapshot& snapshot, const char* path,
                         load_report* report = nullptr);
// Takes `snapshot_lock` for a moment; call with no lock held. Polls the
// file's version at most every 2000 ms; when it changed (identity,
// modification and change times at full resolution, and size), begins a
// load of it, which then runs a step of at most `budget` a call until it is
// built, while the snapshot in force keeps deciding; then swaps it in under
// snapshot_lock, records the version it opened and queues the usernames
// whose credential key changed, with the later of the modification and
// change times of the file read, in whole seconds: sessions that logged in
// at or before it are dropped. The tables it replaced are freed in later
// steps, before any new poll, so at most two snapshots are ever held. A
// version that could not be opened or loaded whole is tried again at the
// next poll. A call that finds another thread working on the load returns
// at once. With `report`, the load is counted and timed into it; true when
// a load ended in this call (put in force, or failed), so the report tells
// of it.
bool reload_snapshot_if_changed(snapshot_refresh_state& refresh, permission_snapshot& snapshot,
                                platform_lock& snapshot_lock, const char* path, load_report* report = nullptr,
                                const load_budget& budget = unlimited_load_budget);
// The least time between two polls of the file's version.
inline constexpr uint64_t poll_interval_ms = 2000;

// Without a lock: whether a poll would be due at `now`, which the caller
// read just before. A check that finds none due skips the reload's own
// clock read; one that finds it due lets the reload decide again. Inline:
// every check of the version 4 module asks.
inline bool snapshot_poll_due(const snapshot_refresh_state& refresh, uint64_t now) {
    return now - refresh.last_poll_tick.load(std::memory_order_relaxed) >= poll_interval_ms;
}
// Without a lock: whether a call of reload_snapshot_if_changed at `now`
// would have work: a poll due, or a load under way.
inline bool snapshot_refresh_due(const snapshot_refresh_state& refresh, uint64_t now) {
    return refresh.load_pending.load(std::memory_order_relaxed) || snapshot_poll_due(refresh, now);
}
// No lock: for cleanup. Abandons a load under way and frees what the load
// job holds.
void abandon_snapshot_refresh(snapshot_refresh_state& refresh);
// No lock: for cleanup. Frees the queue without carrying it out.
void release_revocation_queue(revocation_queue& queue);

}  // namespace bx
