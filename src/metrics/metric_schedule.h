// metric_schedule: when the metrics are next due. The due time is a relaxed
// atomic read without a lock by every check that may publish; the caller
// that claims a due turn moves it on, so one caller publishes each turn.
#pragma once

#include <atomic>
#include <cstdint>

namespace bx {

inline constexpr uint64_t never_due = UINT64_MAX;

struct metric_schedule {
    uint64_t interval_ms = 0;  // written during init only; 0: never
    std::atomic<uint64_t> next_due{never_due};
};

// Starts the schedule at the monotonic `now`: the first turn falls one
// interval later. An interval of 0 seconds publishes nothing, ever.
void start_metric_schedule(metric_schedule& schedule, uint32_t interval_seconds, uint64_t now);

// Whether a turn is due at `now`: one relaxed load and a comparison.
inline bool metrics_due(const metric_schedule& schedule, uint64_t now) {
    return now >= schedule.next_due.load(std::memory_order_relaxed);
}

// Claims the turn due at `now` for this caller: true for exactly one of the
// callers that see the same turn due. The next turn falls one interval
// after `now`, so a broker idle for longer publishes once, not once per
// missed interval.
bool claim_metrics_turn(metric_schedule& schedule, uint64_t now);

}  // namespace bx
