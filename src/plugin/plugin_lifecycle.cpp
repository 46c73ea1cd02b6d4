// Start-up and shut-down. Init takes snapshot_lock around the first load and
// server_id_lock around reads of the identity; cleanup takes no lock but the
// log's flood guard, since the broker runs no check by then.
#include "plugin/plugin_lifecycle.h"

#include "authsvc/server_identity.h"
#include "plugin/broker_codes.h"
#include "plugin/broker_log.h"
#include "plugin/metrics_binding.h"
#include "plugin/options.h"
#include "plugin/plugin_state.h"
#include "plugin/snapshot_binding.h"
#include "plugin/upkeep_hint.h"
#include "platform/host_symbols.h"
#include "platform/tcp.h"
#include "session/logins_in_flight.h"
#include "session/session_table.h"
#include "snapshot/load_report.h"
#include "snapshot/permission_snapshot.h"
#include "snapshot/snapshot_refresh.h"
#include "platform/clock.h"
#include "util/text.h"

namespace bx {

int start_plugin(const struct mosquitto_opt* options, int count, identity_upkeep upkeep) {
    // The tables start empty; nothing of an earlier run is freed here.
    g_plugin.snapshot.grants = {};
    g_plugin.snapshot.rules = {};
    g_plugin.snapshot.key_topics_table = {};

    g_plugin.sessions_lock.create();
    g_plugin.snapshot_lock.create();
    g_plugin.server_id_lock.create();
    g_plugin.log.limiter.lock.create();
    g_plugin.upkeep_lock.create();

    apply_options(g_plugin.options, options, count);
    if (g_plugin.options.server_id_given) {
        lock_guard hold(g_plugin.server_id_lock);
        set_server_id(g_plugin.identity, g_plugin.options.server_id);
    }

    g_plugin.kick_client_fn = reinterpret_cast<kick_client_function>(
        find_host_function("mosquitto_kick_client_by_username"));
    g_plugin.client_address_fn = reinterpret_cast<client_address_function>(
        find_host_function("mosquitto_client_address"));
    g_plugin.client_id_fn = reinterpret_cast<client_text_function>(find_host_function("mosquitto_client_id"));
    g_plugin.client_username_fn =
        reinterpret_cast<client_text_function>(find_host_function("mosquitto_client_username"));
    g_plugin.publish_fn = reinterpret_cast<broker_publish_function>(
        find_host_function("mosquitto_broker_publish_copy"));
    bind_broker_log();
    start_metrics(tick_ms());
    if (logs_everything(g_plugin.log)) g_plugin.identity.changed = log_identity_change;

    {
        load_report report;
        const bool reported = logs_everything(g_plugin.log) || metrics_wanted();
        {
            lock_guard hold(g_plugin.snapshot_lock);
            load_first_snapshot(g_plugin.refresh, g_plugin.snapshot, g_plugin.options.snapshot_path,
                                reported ? &report : nullptr);
        }
        if (metrics_wanted()) count_snapshot_load(report);
        if (logs_everything(g_plugin.log)) log_snapshot_load(report);
    }

    if (!net_startup()) return result_init_failed;

    // Without a configured identity, init's fetch is the first attempt to
    // learn it: when it fails, the checks try again 2000 ms after it ended.
    // Where the tick keeps the identity, its first tick starts that attempt.
    if (upkeep == identity_upkeep::fetch_in_check) fetch_missing_server_id(g_plugin.options.endpoint, g_plugin.identity, g_plugin.server_id_lock);
    settle_upkeep_hint();
    return result_success;
}

int stop_plugin() {
    flush_suppressed(g_plugin.log);
    net_cleanup();
    abandon_snapshot_refresh(g_plugin.refresh);
    free_snapshot_tables(g_plugin.snapshot);
    free_key_list(g_plugin.snapshot);
    release_revocation_queue(g_plugin.refresh.queue);
    g_plugin.refresh.queue_filled.store(false, std::memory_order_relaxed);
    free_tick_state(g_plugin.ticked);
    free_session_table(g_plugin.sessions);
    free_logins_in_flight(g_plugin.logins);
    string_list_release(g_plugin.options.protected_prefixes);
    g_plugin.sessions_lock.destroy();
    g_plugin.snapshot_lock.destroy();
    g_plugin.server_id_lock.destroy();
    g_plugin.log.limiter.lock.destroy();
    g_plugin.upkeep_lock.destroy();
    return result_success;
}

}  // namespace bx
