// The metrics' binding to the process-wide state: counting the logins and
// snapshot loads in the plugin's terms, gathering one turn's figures (each
// lock taken alone and released before the next) and publishing them
// through the broker's function with no lock held. The version 4 module
// publishes from the first check or login after a turn is due, the version
// 5 module from its tick.
#pragma once

#include <cstdint>

#include "log/event_lines.h"
#include "metrics/metric_publisher.h"
#include "plugin/plugin_state.h"
#include "snapshot/load_report.h"

namespace bx {

// Starts the schedule from the metrics_interval option at init.
void start_metrics(uint64_t now);

// Publishes when a turn is due at `now`. Call with no lock held.
[[gnu::noinline]] void publish_due_metrics(uint64_t now);
inline void publish_metrics_if_due(uint64_t now) {
    if (metrics_due(g_plugin.metrics_schedule, now)) publish_due_metrics(now);
}

// Whether snapshot loads should be counted: the metrics are published.
inline bool metrics_wanted() { return g_plugin.options.metrics_interval > 0; }

// One login's outcome, counted.
void count_login_outcome(bool accepted, const refusal_facts& refusal);
// One snapshot load that was tried, counted with what it read.
void count_snapshot_load(const load_report& report);

// One turn's figures at the monotonic `now` and the calendar `now_seconds`.
// Takes each lock it reads under in turn; call with no lock held.
void gather_metric_figures(metric_figures& figures, uint64_t now, int64_t now_seconds);

}  // namespace bx
