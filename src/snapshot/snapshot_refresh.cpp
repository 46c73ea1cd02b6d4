// refresh_snapshot: the poll of the snapshot file's modification time, the
// reload, and the carrying out of queued revocations. The poll tick is read
// and written without a lock; the reload and the queue are handled under
// snapshot_lock; the sessions under sessions_lock; the broker is called
// with no lock held.
#include "snapshot/snapshot_refresh.h"

#include <cstdint>

#include "platform/clock.h"
#include "platform/file_time.h"
#include "plugin/plugin_state.h"
#include "session/session_table.h"
#include "snapshot/revocation_queue.h"

namespace bx {
namespace {

constexpr uint64_t poll_interval_ms = 2000;

// The modification time in the unit of last_mtime_ms; it is only compared
// for equality, so saturating an absurd time is harmless.
int64_t to_mtime_ms(int64_t seconds) {
    if (seconds > INT64_MAX / 1000) return INT64_MAX;
    if (seconds < INT64_MIN / 1000) return INT64_MIN;
    return seconds * 1000;
}

void reload_if_changed() {
    snapshot_refresh_state& refresh = g_plugin.refresh;
    uint64_t now = tick_ms();
    if (now - refresh.last_poll_tick.load(std::memory_order_relaxed) < poll_interval_ms) return;
    refresh.last_poll_tick.store(now, std::memory_order_relaxed);

    int64_t mtime_seconds = 0;
    if (!file_mtime_seconds(g_plugin.snapshot_path, &mtime_seconds)) return;
    int64_t mtime_ms = to_mtime_ms(mtime_seconds);
    if (mtime_ms == refresh.last_mtime_ms.load(std::memory_order_relaxed)) return;

    string_list revoked{};
    {
        lock_guard hold(g_plugin.snapshot_lock);
        // Another thread may have loaded this version since the quick test.
        if (refresh.last_mtime_ms.load(std::memory_order_relaxed) == mtime_ms) return;
        load_snapshot(g_plugin.snapshot, g_plugin.snapshot_path, &revoked);
        // Recorded even when the file could not be opened: that version is
        // taken as handled and the snapshot in force stays until it changes.
        refresh.last_mtime_ms.store(mtime_ms, std::memory_order_relaxed);
        queue_revocations(refresh.queue, revoked, mtime_seconds);
    }
    string_list_release(revoked);
}

void carry_out_revocations() {
    revocation_queue taken{};
    {
        lock_guard hold(g_plugin.snapshot_lock);
        if (!take_revocations(g_plugin.refresh.queue, taken)) return;
    }
    for (int32_t i = 0; i < taken.names.count; ++i) {
        const char* username = taken.names.items[i];
        bool revoked = false;
        {
            lock_guard hold(g_plugin.sessions_lock);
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
