// The answer-time histogram; see the header.
#include "metrics/metric_counters.h"

namespace bx {

void note_answer_time(answer_times& times, uint64_t milliseconds) {
    const uint32_t bucket = milliseconds < answer_time_limit_ms ? static_cast<uint32_t>(milliseconds)
                                                                 : answer_time_limit_ms;
    times.buckets[bucket].fetch_add(1, std::memory_order_relaxed);
    uint32_t longest = times.longest_ms.load(std::memory_order_relaxed);
    const uint32_t value = milliseconds < UINT32_MAX ? static_cast<uint32_t>(milliseconds) : UINT32_MAX;
    while (value > longest &&
           !times.longest_ms.compare_exchange_weak(longest, value, std::memory_order_relaxed)) {
    }
    // Released after the bucket, so a publisher that sees this count sees
    // the bucket too.
    times.noted.fetch_add(1, std::memory_order_release);
}

answer_time_figures take_answer_times(answer_times& times) {
    // An answer noted while this runs is counted now or in the next
    // interval: its bucket is raised before `noted`.
    if (times.noted.exchange(0, std::memory_order_acquire) == 0) return answer_time_figures{0, 0, 0, 0};
    // A copy first, so the quantiles are taken from one consistent set.
    static_assert(answer_time_limit_ms + 1 <= 8192, "the copy lives on the stack");
    uint32_t counts[answer_time_limit_ms + 1];
    uint64_t total = 0;
    for (uint32_t i = 0; i <= answer_time_limit_ms; ++i) {
        // Most buckets are empty: only a non-empty one pays for the exchange.
        counts[i] = times.buckets[i].load(std::memory_order_relaxed) == 0
                        ? 0
                        : times.buckets[i].exchange(0, std::memory_order_relaxed);
        total += counts[i];
    }
    answer_time_figures figures{total, 0, 0, times.longest_ms.exchange(0, std::memory_order_relaxed)};
    if (total == 0) {
        figures.max_ms = 0;
        return figures;
    }
    // Ranks, counted from 1: the median is the answer at half the count
    // rounded up, the 99th percentile the one at 99% of it rounded up.
    const uint64_t median_rank = (total + 1) / 2;
    const uint64_t p99_rank = (total * 99 + 99) / 100;
    uint64_t seen = 0;
    bool median_found = false;
    for (uint32_t i = 0; i <= answer_time_limit_ms; ++i) {
        seen += counts[i];
        if (!median_found && seen >= median_rank) {
            figures.median_ms = i;
            median_found = true;
        }
        if (seen >= p99_rank) {
            figures.p99_ms = i;
            break;
        }
    }
    // A time past the last bucket is known exactly only as the maximum.
    if (figures.median_ms == answer_time_limit_ms) figures.median_ms = figures.max_ms;
    if (figures.p99_ms == answer_time_limit_ms) figures.p99_ms = figures.max_ms;
    return figures;
}

void reset_metric_counters(metric_counters& counters) {
    for (auto& kind : counters.checks.outcomes) {
        for (auto& outcome : kind) outcome.store(0, std::memory_order_relaxed);
    }
    counters.checks.cached.store(0, std::memory_order_relaxed);
    counters.logins.accepted.store(0, std::memory_order_relaxed);
    for (auto& cause : counters.logins.refused) cause.store(0, std::memory_order_relaxed);
    for (auto& bucket : counters.answers.buckets) bucket.store(0, std::memory_order_relaxed);
    counters.answers.longest_ms.store(0, std::memory_order_relaxed);
    counters.answers.noted.store(0, std::memory_order_relaxed);
    counters.snapshot.loads.store(0, std::memory_order_relaxed);
    counters.snapshot.failed_loads.store(0, std::memory_order_relaxed);
    counters.snapshot.last_load_us.store(0, std::memory_order_relaxed);
    for (auto& records : counters.snapshot.records) records.store(0, std::memory_order_relaxed);
    counters.snapshot.lines_ignored.store(0, std::memory_order_relaxed);
    counters.snapshot.ts_mark.store(false, std::memory_order_relaxed);
    counters.snapshot.last_load_failed.store(false, std::memory_order_relaxed);
    counters.revocations.users.store(0, std::memory_order_relaxed);
    counters.revocations.sessions_dropped.store(0, std::memory_order_relaxed);
    counters.revocations.disconnects_asked.store(0, std::memory_order_relaxed);
}

}  // namespace bx
