// The process-wide plugin_state, constant-initialised so it is ready before
// the broker calls anything.
#include "plugin/plugin_state.h"

namespace bx {

// constinit requires constant initialisation, so every default in plugin_state must be a constant
// expression, and the record is ready before any dynamic initialiser runs.
constinit plugin_state g_plugin;

// Fields are reset one by one because the refresh state's atomics are stored individually rather
// than assigned as a whole. The locks and snapshot_generation are not touched. Tables are
// overwritten, not freed, so this belongs after stop_plugin has released them.
void restore_loaded_state() {
    reset_options(g_plugin.options);
    g_plugin.kick_client_fn = nullptr;
    g_plugin.client_address_fn = nullptr;
    g_plugin.client_id_fn = nullptr;
    g_plugin.client_username_fn = nullptr;
    g_plugin.log_printf_fn = nullptr;
    g_plugin.publish_fn = nullptr;
    g_plugin.snapshot = permission_snapshot{};
    g_plugin.refresh.last_poll_tick.store(0, std::memory_order_relaxed);
    g_plugin.refresh.version_read_tick.store(0, std::memory_order_relaxed);
    g_plugin.refresh.loaded_mtime_seconds.store(0, std::memory_order_relaxed);
    g_plugin.refresh.loaded_mtime_nanoseconds.store(0, std::memory_order_relaxed);
    // -1 is the "nothing loaded" value that gather_metric_figures tests with >= 0, so the mtime
    // age then reads 0.
    g_plugin.refresh.loaded_size.store(-1, std::memory_order_relaxed);
    g_plugin.refresh.loaded_volume.store(0, std::memory_order_relaxed);
    g_plugin.refresh.loaded_file_index.store(0, std::memory_order_relaxed);
    g_plugin.refresh.loaded_change_seconds.store(0, std::memory_order_relaxed);
    g_plugin.refresh.loaded_change_nanoseconds.store(0, std::memory_order_relaxed);
    g_plugin.refresh.queue = revocation_queue{};
    g_plugin.refresh.queue_filled.store(false, std::memory_order_relaxed);
    g_plugin.refresh.load_owner.store(false, std::memory_order_relaxed);
    g_plugin.refresh.load_pending.store(false, std::memory_order_relaxed);
    g_plugin.refresh.job = snapshot_load_job{};
    g_plugin.refresh.job_polled = file_version{};
    g_plugin.refresh.job_reported = false;
    g_plugin.refresh.job_report = load_report{};
    g_plugin.sessions = session_table{};
    g_plugin.logins = logins_in_flight{};
    reset_server_identity(g_plugin.identity);
    g_plugin.log.setting.store(log_setting::off, std::memory_order_relaxed);
    g_plugin.log.writer = nullptr;
    g_plugin.log.limiter.window_start_ms = 0;
    g_plugin.log.limiter.lines_in_window = 0;
    g_plugin.log.limiter.suppressed = 0;
    g_plugin.log.limiter.held_back_total = 0;

    g_plugin.ticked = tick_state{};
    reset_metric_counters(g_plugin.metrics);
    g_plugin.metrics_schedule.interval_ms = 0;
    // With never_due stored, no metrics turn is due until start_metrics sets the schedule again.
    g_plugin.metrics_schedule.next_due.store(never_due, std::memory_order_relaxed);
    g_plugin.metrics_start_tick = 0;
    // A quiet-until of 0 is in the past at any tick, so checks may do upkeep from the start.
    g_plugin.upkeep_quiet_until.store(0, std::memory_order_relaxed);
}

}  // namespace bx
