// The poll of the snapshot file's version, the reload and the queueing of
// revoked usernames. The poll tick is read and written without a lock; the
// reload and the queue are handled under snapshot_lock.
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

// The poll's work once it is due, out of line: every check asks for a
// poll, and almost every one returns before it is due.
[[gnu::noinline]] bool reload_if_new_version(snapshot_refresh_state& refresh, permission_snapshot& snapshot,
                                             platform_lock& snapshot_lock, const char* path, load_report* report) {
    file_version polled{};
    if (!read_file_version(path, &polled)) return false;
    refresh.version_read_tick.store(refresh.last_poll_tick.load(std::memory_order_relaxed), std::memory_order_relaxed);
    if (same_file_version(polled, loaded_version(refresh))) return false;

    string_list revoked{};
    {
        lock_guard hold(snapshot_lock);
        // Another thread may have loaded this version since the quick test.
        if (same_file_version(polled, loaded_version(refresh))) return false;
        // The version recorded and the revocation time are those of the
        // file actually read, which may be newer than the one polled.
        file_version read = polled;
        // A version that could not be opened is not recorded: the next poll
        // tries it again.
        if (load_snapshot_reported(snapshot, path, &revoked, &read, report)) {
            record_loaded_version(refresh, read);
            // A login within the second of the change counts as one from
            // before it.
            queue_revocations(refresh.queue, revoked, revocation_time(read));
            if (refresh.queue.names.count > 0) refresh.queue_filled.store(true, std::memory_order_release);
        }
    }
    string_list_release(revoked);
    return true;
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
                                platform_lock& snapshot_lock, const char* path, load_report* report) {
    uint64_t now = tick_ms();
    if (!snapshot_poll_due(refresh, now)) return false;
    refresh.last_poll_tick.store(now, std::memory_order_relaxed);
    return reload_if_new_version(refresh, snapshot, snapshot_lock, path, report);
}

}  // namespace bx
