// The metrics' schedule; see the header.
#include "metrics/metric_schedule.h"

namespace bx {

void start_metric_schedule(metric_schedule& schedule, uint32_t interval_seconds, uint64_t now) {
    // For example, 60 seconds started at now 5000 gives an interval of 60000 and a first turn due
    // at 65000. A 0 stores never_due, so metrics_due stays false.
    schedule.interval_ms = static_cast<uint64_t>(interval_seconds) * 1000;
    schedule.next_due.store(interval_seconds == 0 ? never_due : now + schedule.interval_ms,
                            std::memory_order_relaxed);
}

bool claim_metrics_turn(metric_schedule& schedule, uint64_t now) {
    uint64_t due = schedule.next_due.load(std::memory_order_relaxed);
    if (schedule.interval_ms == 0 || now < due) return false;
    // If another caller moved next_due first, `due` no longer matches and this caller gets false.
    // The strong form cannot fail spuriously, so a due turn is never lost.
    return schedule.next_due.compare_exchange_strong(due, now + schedule.interval_ms, std::memory_order_relaxed);
}

}  // namespace bx
