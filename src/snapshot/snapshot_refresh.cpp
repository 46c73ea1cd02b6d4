// The poll of the snapshot file's version, the reload in steps and the
// queueing of revoked usernames. The poll tick is read and written without
// a lock; the load job by the thread that owns it; the swap and the queue
// under snapshot_lock.
#include "snapshot/snapshot_refresh.h"

#include <cstdint>

#include "platform/clock.h"
#include "platform/file_version.h"
#include "platform/lock.h"
#include "snapshot/revocation_queue.h"

namespace bx {
namespace {


file_version loaded_version(const snapshot_refresh_state& refresh) {
    file_version version{};
    version.mtime_seconds = refresh.loaded_mtime_seconds.load(std::memory_order_relaxed);
    version.mtime_nanoseconds = refresh.loaded_mtime_nanoseconds.load(std::memory_order_relaxed);
    version.size = refresh.loaded_size.load(std::memory_order_relaxed);
    version.volume = refresh.loaded_volume.load(std::memory_order_relaxed);
    version.file_index = refresh.loaded_file_index.load(std::memory_order_relaxed);
    version.change_seconds = refresh.loaded_change_seconds.load(std::memory_order_relaxed);
    version.change_nanoseconds = refresh.loaded_change_nanoseconds.load(std::memory_order_relaxed);
    return version;
}

// REQUIRES: snapshot_lock held.
void record_loaded_version(snapshot_refresh_state& refresh, const file_version& version) {
    refresh.loaded_mtime_seconds.store(version.mtime_seconds, std::memory_order_relaxed);
    refresh.loaded_mtime_nanoseconds.store(version.mtime_nanoseconds, std::memory_order_relaxed);
    refresh.loaded_size.store(version.size, std::memory_order_relaxed);
    refresh.loaded_volume.store(version.volume, std::memory_order_relaxed);
    refresh.loaded_file_index.store(version.file_index, std::memory_order_relaxed);
    refresh.loaded_change_seconds.store(version.change_seconds, std::memory_order_relaxed);
    refresh.loaded_change_nanoseconds.store(version.change_nanoseconds, std::memory_order_relaxed);
}

// When the version read became the snapshot, at the latest: the later of
// its modification time and its change time, in whole seconds, rounded
// down. A writer may copy an old modification time onto a new file; the
// change time, set by the rename that put it in place, no writer can set.
int64_t revocation_time(const file_version& read) {
    return read.change_seconds > read.mtime_seconds ? read.change_seconds : read.mtime_seconds;
}

// Puts the built load in force and queues its revocations, or, when the
// queue has no room for them, abandons the load (the next poll tries the
// version again): a load is never in force without its revocations. The
// version recorded and the revocation time are those of the file the load
// opened, which may be newer than the one polled. True when it is in force.
bool swap_in_load(snapshot_refresh_state& refresh, permission_snapshot& snapshot, platform_lock& snapshot_lock) {
    const file_version read = refresh.job.version.size >= 0 ? refresh.job.version : refresh.job_polled;
    int32_t revoked_count = -1;
    {
        lock_guard hold(snapshot_lock);
        if (reserve_revocations(refresh.queue, refresh.job.revoked.count)) {
            string_list revoked{};
            swap_snapshot_load(refresh.job, snapshot, revoked);
            record_loaded_version(refresh, read);
            revoked_count = revoked.count;
            // A login within the second of the change counts as one from
            // before it.
            queue_revocations(refresh.queue, revoked, revocation_time(read));
            if (refresh.queue.names.count > 0) refresh.queue_filled.store(true, std::memory_order_release);
        }
    }
    if (revoked_count < 0) {
        // What the load built is freed without the lock.
        abandon_snapshot_load(refresh.job);
        return false;
    }
    if (refresh.job_reported) finish_load_report(refresh.job_report, refresh.job, snapshot, true, revoked_count);
    return true;
}

// Begins a load when the polled version differs from the one in force.
// True when the version was tried and could not be opened.
bool begin_if_new_version(snapshot_refresh_state& refresh, const char* path, bool reported) {
    file_version polled{};
    if (!read_file_version(path, &polled)) return false;
    refresh.version_read_tick.store(refresh.last_poll_tick.load(std::memory_order_relaxed), std::memory_order_relaxed);
    if (same_file_version(polled, loaded_version(refresh))) return false;
    refresh.job_polled = polled;
    refresh.job_reported = reported;
    refresh.job_report = load_report{};
    refresh.job_observer = load_report_observer(refresh.job_report);
    if (begin_snapshot_load(refresh.job, path, true, reported ? &refresh.job_observer : nullptr)) return false;
    // Not recorded: the next poll tries it again.
    return true;
}

// The work of one call, by the thread that owns the job. True when a load
// ended in it.
[[gnu::noinline]] bool work_on_load(snapshot_refresh_state& refresh, permission_snapshot& snapshot,
                                    platform_lock& snapshot_lock, const char* path, load_report* report,
                                    const load_budget& budget) {
    snapshot_load_job& job = refresh.job;
    bool ended = false;
    bool opened = true;
    bool open_failed = false;
    if (job.stage == load_stage::idle) {
        const uint64_t now = tick_ms();
        if (snapshot_poll_due(refresh, now)) {
            refresh.last_poll_tick.store(now, std::memory_order_relaxed);
            if (begin_if_new_version(refresh, path, report != nullptr)) {
                ended = true;
                opened = false;
                open_failed = true;
                refresh.job_report = load_report{};
            }
        }
    }
    const bool stepped = snapshot_load_running(job);
    if (stepped) {
        // Only this thread writes the snapshot in force, so the job reads
        // its key list without the lock.
        switch (step_snapshot_load(job, snapshot, budget)) {
            case load_progress::working:
                break;
            case load_progress::ready:
                ended = true;
                if (swap_in_load(refresh, snapshot, snapshot_lock)) break;
                opened = false;
                if (refresh.job_reported) finish_load_report(refresh.job_report, job, snapshot, false, 0);
                break;
            case load_progress::failed:
                ended = true;
                opened = false;
                if (refresh.job_reported) finish_load_report(refresh.job_report, job, snapshot, false, 0);
                break;
        }
    }
    // After a step, the freeing gets what is left of the same budget.
    if (job.stage == load_stage::releasing) release_retired_snapshot(job, budget, stepped);
    if (ended && report != nullptr) {
        *report = refresh.job_report;
        report->abandoned = !opened && !open_failed;
        report->opened = opened;
    }
    return ended;
}

}  // namespace

bool load_first_snapshot(snapshot_refresh_state& refresh, permission_snapshot& snapshot, const char* path,
                         load_report* report) {
    file_version read{};
    read.size = -1;
    const bool opened = load_snapshot_reported(snapshot, path, nullptr, &read, report);
    // The version is that of the open file, so a change made after the
    // open is a new version; a file that could not be examined leaves none
    // recorded, and the first poll loads it again.
    if (opened && read.size >= 0) record_loaded_version(refresh, read);
    if (read.size >= 0) refresh.version_read_tick.store(tick_ms(), std::memory_order_relaxed);
    return opened;
}

bool reload_snapshot_if_changed(snapshot_refresh_state& refresh, permission_snapshot& snapshot,
                                platform_lock& snapshot_lock, const char* path, load_report* report,
                                const load_budget& budget) {
    if (!snapshot_refresh_due(refresh, tick_ms())) return false;
    // Another thread works on the load: this one goes on deciding with the
    // snapshot in force.
    if (refresh.load_owner.exchange(true, std::memory_order_acquire)) return false;
    const bool ended = work_on_load(refresh, snapshot, snapshot_lock, path, report, budget);
    refresh.load_pending.store(refresh.job.stage != load_stage::idle, std::memory_order_relaxed);
    refresh.load_owner.store(false, std::memory_order_release);
    return ended;
}

void abandon_snapshot_refresh(snapshot_refresh_state& refresh) {
    abandon_snapshot_load(refresh.job);
    refresh.load_pending.store(false, std::memory_order_relaxed);
}

}  // namespace bx
