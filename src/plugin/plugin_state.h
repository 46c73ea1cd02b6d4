// plugin_state: the one process-wide record of the plugin. Options and the
// broker's functions are written only during init and read without a lock;
// every other group names the lock that guards it.
#pragma once

#include <atomic>
#include <cstdint>

#include "authsvc/server_identity.h"
#include "log/event_log.h"
#include "metrics/metric_counters.h"
#include "metrics/metric_schedule.h"
#include "platform/lock.h"
#include "plugin/options.h"
#include "plugin/tick_work.h"
#include "session/client_session.h"
#include "session/logins_in_flight.h"
#include "snapshot/permission_snapshot.h"
#include "snapshot/snapshot_refresh.h"
#include "util/string_list.h"

struct mosquitto;

namespace bx {

// The broker's functions, found by name in the host executable at init.
using kick_client_function = int (*)(const char* username, bool with_will);
using client_address_function = const char* (*)(const struct mosquitto* client);
using client_text_function = const char* (*)(const struct mosquitto* client);
using log_printf_function = void (*)(int level, const char* format, ...);
using broker_publish_function = int (*)(const char* client_id, const char* topic, int payload_length,
                                       const void* payload, int qos, bool retain, void* properties);

struct plugin_state {
    // Options: written during init only.
    plugin_options options{};

    // Broker functions: written during init only; null when not found.
    kick_client_function kick_client_fn = nullptr;
    client_address_function client_address_fn = nullptr;
    client_text_function client_id_fn = nullptr;
    client_text_function client_username_fn = nullptr;
    log_printf_function log_printf_fn = nullptr;
    broker_publish_function publish_fn = nullptr;

    // Created at init, deleted at cleanup. Never two held at once.
    platform_lock sessions_lock;
    platform_lock snapshot_lock;
    platform_lock server_id_lock;

    permission_snapshot snapshot{};   // snapshot_lock
    snapshot_refresh_state refresh;   // poll tick lock-free; queue: snapshot_lock
    // Raised by one after every load the checks' refresh puts in force (or
    // tries to); read without a lock by checks that answer from a
    // session's cached decisions. Never reset.
    std::atomic<uint64_t> snapshot_generation{0};
    session_table sessions{};         // sessions_lock
    logins_in_flight logins{};        // sessions_lock
    server_identity identity{};       // server_id_lock

    // The opt-in log: its setting and writer are set during init; its flood
    // guard has a lock of its own, taken with none of the above held.
    event_log log;

    // The metrics: counters written without a lock where the events
    // happen, and when they are next published (see plugin/metrics_binding.h).
    metric_counters metrics{};
    metric_schedule metrics_schedule{};
    // The first tick at which a version 4 check may have upkeep to do
    // (plugin/upkeep_hint.h): read without a lock; set under upkeep_lock,
    // which is created and deleted with the others and taken alone.
    std::atomic<uint64_t> upkeep_quiet_until{0};
    platform_lock upkeep_lock;
    uint64_t metrics_start_tick = 0;  // written during init only

    // The module whose logins are answered later: its logins and its
    // identity fetch, on the broker's main thread only.
    tick_state ticked{};
};

extern plugin_state g_plugin;

// Puts every field back as it is when the library is loaded. For tests,
// after cleanup; frees nothing.
void restore_loaded_state();

}  // namespace bx
