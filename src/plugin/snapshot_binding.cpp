// The plugin's snapshot upkeep; see the header.
#include "plugin/snapshot_binding.h"

#include "log/event_lines.h"
#include "platform/clock.h"
#include "plugin/broker_log.h"
#include "plugin/metrics_binding.h"
#include "plugin/plugin_state.h"
#include "plugin/upkeep_hint.h"
#include "session/logins_in_flight.h"
#include "session/session_table.h"
#include "snapshot/revocation_queue.h"
#include "snapshot/snapshot_refresh.h"

namespace bx {
namespace {

// Out of line: every check passes here, and almost none has anything to
// carry out.
[[gnu::noinline]] void carry_out_revocations() {
    revocation_queue taken{};
    {
        lock_guard hold(g_plugin.snapshot_lock);
        g_plugin.refresh.queue_filled.store(false, std::memory_order_relaxed);
        if (!take_revocations(g_plugin.refresh.queue, taken)) return;
    }
    for (int32_t i = 0; i < taken.names.count; ++i) {
        const char* username = taken.names.items[i];
        bool revoked = false;
        int32_t dropped = 0;
        {
            lock_guard hold(g_plugin.sessions_lock);
            // A login of the user still waiting for the auth service has no
            // session yet; it learns of the revocation when it would fill one.
            note_revocation(g_plugin.logins, username, taken.times[i]);
            // A user whose sessions all began after the key changed logged in
            // with the new key and keeps them.
            revoked = has_session_logged_in_by(g_plugin.sessions, username, taken.times[i]);
            if (revoked) dropped = drop_user_sessions(g_plugin.sessions, username);
        }
        if (!revoked) continue;
        const bool kicked = g_plugin.kick_client_fn != nullptr;
        if (kicked) g_plugin.kick_client_fn(username, false);
        g_plugin.metrics.revocations.users.fetch_add(1, std::memory_order_relaxed);
        g_plugin.metrics.revocations.sessions_dropped.fetch_add(static_cast<uint64_t>(dropped), std::memory_order_relaxed);
        if (kicked) g_plugin.metrics.revocations.disconnects_asked.fetch_add(1, std::memory_order_relaxed);
        if (logs_refusals(g_plugin.log)) {
            log_line line;
            describe_revocation(line, username, dropped, kicked);
            log_line_now(log_level::notice, line);
        }
    }
    release_revocation_queue(taken);
}

// Raised after the load is in force, so a check that reads the new value
// decides, or has decided, with the new snapshot.
[[gnu::noinline]] void note_snapshot_load() {
    g_plugin.snapshot_generation.fetch_add(1, std::memory_order_release);
}

load_budget slice_budget(uint64_t slice_us) {
    return load_budget{system_tick_us() + slice_us, 0};
}

// One step of the reload. A poll may begin a load or queue revocations,
// which the version 4 module's next check must see: the upkeep hint is
// settled as soon as the reload returns, before anything is counted or
// logged. True when a load ended, its generation then raised.
bool reload_step(load_report* report, uint64_t slice_us) {
    const bool ended = reload_snapshot_if_changed(g_plugin.refresh, g_plugin.snapshot, g_plugin.snapshot_lock,
                                                  g_plugin.options.snapshot_path, report, slice_budget(slice_us));
    settle_upkeep_hint();
    if (ended) note_snapshot_load();
    return ended;
}

// A reload whose load is reported: to the log at `all`, to the metrics
// when they are published.
[[gnu::noinline]] void reload_and_report(uint64_t slice_us) {
    load_report report;
    if (!reload_step(&report, slice_us)) return;
    if (metrics_wanted()) count_snapshot_load(report);
    if (logs_everything(g_plugin.log)) log_snapshot_load(report);
}

}  // namespace

void refresh_plugin_snapshot(bool apply_revocations, uint64_t slice_us) {
    refresh_plugin_snapshot_at(tick_ms(), apply_revocations, slice_us);
}

void refresh_plugin_snapshot_at(uint64_t now, bool apply_revocations, uint64_t slice_us) {
    if (slice_us != no_load_slice_us && snapshot_refresh_due(g_plugin.refresh, now)) {
        if (logs_everything(g_plugin.log) || metrics_wanted()) {
            reload_and_report(slice_us);
        } else {
            reload_step(nullptr, slice_us);
        }
    }
    // A username queued by a reload on another thread while this check
    // looks is carried out by the next check.
    if (apply_revocations && g_plugin.refresh.queue_filled.load(std::memory_order_acquire)) {
        carry_out_revocations();
    }
}

bool plugin_snapshot_load_pending() { return g_plugin.refresh.load_pending.load(std::memory_order_relaxed); }

void log_snapshot_load(const load_report& report) {
    log_line line;
    describe_snapshot_load(line, g_plugin.options.snapshot_path, report);
    log_line_now(log_level::info, line);
}

}  // namespace bx
