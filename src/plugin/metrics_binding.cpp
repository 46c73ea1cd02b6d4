// The metrics' binding; see the header.
#include "plugin/metrics_binding.h"

#include "platform/clock.h"
#include "session/session_table.h"

namespace bx {
namespace {

// Picks the counter a refusal is counted under. The reason decides on its own, except for a
// service failure, where the exchange's failure decides instead.
refusal_cause cause_of(const refusal_facts& refusal) {
    switch (refusal.reason) {
        case login_refusal::no_username: return refusal_cause::no_username;
        case login_refusal::no_password: return refusal_cause::no_password;
        case login_refusal::username_too_long: return refusal_cause::username_too_long;
        case login_refusal::no_client_id: return refusal_cause::no_client_id;
        case login_refusal::no_memory: return refusal_cause::no_memory;
        case login_refusal::service_status: return refusal_cause::service_status;
        case login_refusal::revoked_in_flight: return refusal_cause::revoked_in_flight;
        case login_refusal::waited_too_long: return refusal_cause::waited_too_long;
        // Breaks out so that the second switch picks among the exchange's failures.
        case login_refusal::service_failure: break;
    }
    switch (refusal.failure) {
        case exchange_failure::unreachable: return refusal_cause::unreachable;
        case exchange_failure::timed_out: return refusal_cause::timed_out;
        case exchange_failure::not_http: return refusal_cause::not_http;
        case exchange_failure::none:
        case exchange_failure::no_memory: break;
    }
    // Reached for a service failure whose exchange failure is none or no_memory: both are counted
    // under the no_memory cause.
    return refusal_cause::no_memory;
}

// The sink handed to publish_figures. It sends each payload through the broker's publish function
// with no client id, QoS 0 and retain set, so a client that subscribes later still gets the last
// figures. The length is narrowed to int.
void publish_to_broker(const char* topic, const char* payload, size_t length, void*) {
    g_plugin.publish_fn(nullptr, topic, static_cast<int>(length), payload, 0, true, nullptr);
}

// Whole seconds, rounded down, and 0 when `later_ms` is not after `earlier_ms`, so the unsigned
// subtraction never wraps. Example: 1500 ms to 4700 ms gives 3200 / 1000 = 3.
uint64_t seconds_between(uint64_t earlier_ms, uint64_t later_ms) {
    return later_ms > earlier_ms ? (later_ms - earlier_ms) / 1000 : 0;
}

}  // namespace

// The start tick is the base for the poll age until a version read succeeds (see
// gather_metric_figures).
void start_metrics(uint64_t now) {
    g_plugin.metrics_start_tick = now;
    start_metric_schedule(g_plugin.metrics_schedule, g_plugin.options.metrics_interval, now);
}

void count_login_outcome(bool accepted, const refusal_facts& refusal) {
    if (accepted) {
        g_plugin.metrics.logins.accepted.fetch_add(1, std::memory_order_relaxed);
    } else {
        // A refusal is counted under the one cause that cause_of picks for it.
        count_refusal(g_plugin.metrics, cause_of(refusal));
    }
}

// The failed flag is written on every load. A load that could not open the file only raises
// failed_loads, so the duration and record counts of the last opened load stay as they were.
void count_snapshot_load(const load_report& report) {
    snapshot_counters& counters = g_plugin.metrics.snapshot;
    counters.last_load_failed.store(!report.opened, std::memory_order_relaxed);
    if (!report.opened) {
        counters.failed_loads.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    counters.loads.fetch_add(1, std::memory_order_relaxed);
    counters.last_load_us.store(report.microseconds, std::memory_order_relaxed);
    // The order of the five record counts is the order of the counters' records array, and
    // gather_metric_figures copies that array index by index.
    const int32_t records[5] = {report.grants, report.exclusion_lines, report.rules, report.key_topics,
                                report.key_lines};
    for (int i = 0; i < 5; ++i) {
        counters.records[i].store(static_cast<uint32_t>(records[i]), std::memory_order_relaxed);
    }
    counters.lines_ignored.store(static_cast<uint32_t>(report.ignored), std::memory_order_relaxed);
    counters.ts_mark.store(report.ts_mark, std::memory_order_relaxed);
}

void gather_metric_figures(metric_figures& figures, uint64_t now, int64_t now_seconds) {
    // Starting from zeroed figures means any field left unset below reads 0, such as the last
    // error or the mtime age.
    figures = metric_figures{};
    metric_counters& counters = g_plugin.metrics;
    const auto relaxed = std::memory_order_relaxed;

    figures.logins_accepted = counters.logins.accepted.load(relaxed);
    for (int i = 0; i < refusal_cause_count; ++i) figures.logins_refused[i] = counters.logins.refused[i].load(relaxed);
    // The logins answered later live on the broker's main thread, where
    // the version 5 module publishes; the version 4 module has none.
    const delayed_logins& delayed = g_plugin.ticked.logins;
    // Of the logins answered later, those not waiting are counted as in flight. Example: a count
    // of 7 with 2 waiting gives 5 in flight and 2 waiting.
    figures.logins_in_flight = static_cast<uint64_t>(delayed.count - delayed.waiting);
    figures.logins_waiting = static_cast<uint64_t>(delayed.waiting);
    figures.answer_times = take_answer_times(counters.answers);

    for (int kind = 0; kind < access_kind_count; ++kind) {
        for (int allowed = 0; allowed < 2; ++allowed) {
            figures.checks[kind][allowed] = counters.checks.outcomes[kind][allowed].load(relaxed);
        }
    }
    figures.checks_cached = counters.checks.cached.load(relaxed);

    {
        // The session lock is held only for these two reads and released before the limiter's lock
        // is taken, so no two locks are ever held at once.
        lock_guard hold(g_plugin.sessions_lock);
        const int32_t live = g_plugin.sessions.live;
        // A live count that is zero or negative is reported as 0.
        figures.sessions_now = live > 0 ? static_cast<uint64_t>(live) : 0;
        figures.sessions_evicted = g_plugin.sessions.evicted;
    }

    const snapshot_counters& snapshot = counters.snapshot;
    figures.snapshot_loads = snapshot.loads.load(relaxed);
    figures.snapshot_failed_loads = snapshot.failed_loads.load(relaxed);
    figures.snapshot_last_load_us = snapshot.last_load_us.load(relaxed);
    for (int i = 0; i < 5; ++i) figures.snapshot_records[i] = snapshot.records[i].load(relaxed);
    figures.snapshot_lines_ignored = snapshot.lines_ignored.load(relaxed);
    figures.snapshot_ts_mark = snapshot.ts_mark.load(relaxed) ? 1 : 0;
    const snapshot_refresh_state& refresh = g_plugin.refresh;
    const uint64_t version_read = refresh.version_read_tick.load(relaxed);
    // A poll later than the last successful version read means the last poll could not read the
    // file's version. That error is reported ahead of a failed load. Example: a poll at tick 9000
    // and a version read at 8000 give no_version.
    if (refresh.last_poll_tick.load(relaxed) > version_read) {
        figures.snapshot_last_error = static_cast<uint64_t>(snapshot_error::no_version);
    } else if (snapshot.last_load_failed.load(relaxed)) {
        figures.snapshot_last_error = static_cast<uint64_t>(snapshot_error::not_opened);
    }
    // Without a successful poll yet, the age counts from start-up.
    const uint64_t poll_from = version_read > g_plugin.metrics_start_tick ? version_read : g_plugin.metrics_start_tick;
    // Example: started at tick 1000 with no version read yet (0), the age is counted from 1000, so
    // at 61000 it is 60 s.
    figures.snapshot_poll_age_s = seconds_between(poll_from, now);
    // A file dated ahead of the clock, or none loaded, is 0 seconds old.
    const int64_t mtime = refresh.loaded_mtime_seconds.load(relaxed);
    // A negative loaded size means no file is loaded; restore_loaded_state sets -1.
    if (refresh.loaded_size.load(relaxed) >= 0 && now_seconds > mtime) {
        figures.snapshot_mtime_age_s = static_cast<uint64_t>(now_seconds - mtime);
    }

    figures.revoked_users = counters.revocations.users.load(relaxed);
    figures.revoked_sessions_dropped = counters.revocations.sessions_dropped.load(relaxed);
    figures.revoked_disconnects_asked = counters.revocations.disconnects_asked.load(relaxed);

    // Any nonzero value reports the identity as known.
    figures.identity_known = g_plugin.identity.known_fetch_tick_plus_one.load(relaxed) != 0 ? 1 : 0;
    figures.identity_failed_fetches = g_plugin.identity.failed_fetches.load(relaxed);

    {
        lock_guard hold(g_plugin.log.limiter.lock);
        figures.log_lines_held_back = g_plugin.log.limiter.held_back_total;
    }
}

void publish_due_metrics(uint64_t now) {
    // The turn is claimed first, so a turn is published at most once however many callers see it
    // due. A missing publish function still uses up the turn.
    if (!claim_metrics_turn(g_plugin.metrics_schedule, now)) return;
    if (g_plugin.publish_fn == nullptr) return;
    metric_figures figures;
    gather_metric_figures(figures, now, calendar_seconds());
    // Every lock gather_metric_figures took is released by now, so the broker is called with no
    // lock held.
    publish_figures(figures, publish_to_broker, nullptr);
}

}  // namespace bx
