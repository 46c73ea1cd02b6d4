// refresh_snapshot: the poll of the snapshot file's version, the reload, and
// the carrying out of queued revocations. The poll tick is read
// and written without a lock; the reload and the queue are handled under
// snapshot_lock; the sessions under sessions_lock; the broker is called
// with no lock held.
#include "snapshot/snapshot_refresh.h"

#include <cstdint>

#include "platform/clock.h"
#include "platform/file_version.h"
#include "plugin/plugin_state.h"
#include "session/logins_in_flight.h"
#include "session/session_table.h"
#include "snapshot/revocation_queue.h"

namespace bx {
namespace {

constexpr uint64_t poll_interval_ms = 2000;

file_version loaded_version(const snapshot_refresh_state& refresh) {
    return {refresh.loaded_mtime_seconds.load(std::memory_order_relaxed),
            refresh.loaded_mtime_nanoseconds.load(std::memory_order_relaxed),
            refresh.loaded_size.load(std::memory_order_relaxed)};
}

// REQUIRES: snapshot_lock held.
void record_loaded_version(snapshot_refresh_state& refresh, const file_version& version) {
    refresh.loaded_mtime_seconds.store(version.mtime_seconds, std::memory_order_relaxed);
    refresh.loaded_mtime_nanoseconds.store(version.mtime_nanoseconds, std::memory_order_relaxed);
    refresh.loaded_size.store(version.size, std::memory_order_relaxed);
}

void reload_if_changed() {
    snapshot_refresh_state& refresh = g_plugin.refresh;
    uint64_t now = tick_ms();
    if (now - refresh.last_poll_tick.load(std::memory_order_relaxed) < poll_interval_ms) return;
    refresh.last_poll_tick.store(now, std::memory_order_relaxed);

    file_version polled{};
    if (!read_file_version(g_plugin.snapshot_path, &polled)) return;
    if (same_file_version(polled, loaded_version(refresh))) return;

    string_list revoked{};
    {
        lock_guard hold(g_plugin.snapshot_lock);
        // Another thread may have loaded this version since the quick test.
        if (same_file_version(polled, loaded_version(refresh))) return;
        // The version recorded and the revocation time are those of the
        // file actually read, which may be newer than the one polled.
        file_version read = polled;
        // A version that could not be opened is not recorded: the next poll
        // tries it again.
        if (load_snapshot(g_plugin.snapshot, g_plugin.snapshot_path, &revoked, &read)) {
            record_loaded_version(refresh, read);
            // Whole seconds, rounded down: a login within the second of the
            // change counts as one from before it.
            queue_revocations(refresh.queue, revoked, read.mtime_seconds);
            if (refresh.queue.names.count > 0) refresh.queue_filled.store(true, std::memory_order_release);
        }
    }
    string_list_release(revoked);
}

void carry_out_revocations() {
    // A username queued by a reload on another thread while this check
    // looks is carried out by the next check.
    if (!g_plugin.refresh.queue_filled.load(std::memory_order_acquire)) return;
    revocation_queue taken{};
    {
        lock_guard hold(g_plugin.snapshot_lock);
        g_plugin.refresh.queue_filled.store(false, std::memory_order_relaxed);
        if (!take_revocations(g_plugin.refresh.queue, taken)) return;
    }
    for (int32_t i = 0; i < taken.names.count; ++i) {
        const char* username = taken.names.items[i];
        bool revoked = false;
        {
            lock_guard hold(g_plugin.sessions_lock);
            // A login of the user still waiting for the auth service has no
            // session yet; it learns of the revocation when it would fill one.
            note_revocation(g_plugin.logins, username, taken.times[i]);
            // A user whose sessions all began after the key changed logged in
            // with the new key and keeps them.
            revoked = has_session_logged_in_by(g_plugin.sessions, username, taken.times[i]);
            if (revoked) drop_user_sessions(g_plugin.sessions, username);
        }
        if (revoked && g_plugin.kick_client_fn != nullptr) g_plugin.kick_client_fn(username, false);
    }
    release_revocation_queue(taken);
}

}  // namespace

void refresh_snapshot(bool apply_revocations) {
    reload_if_changed();
    if (apply_revocations) carry_out_revocations();
}

}  // namespace bx
