// metric_counters: the plugin's counters since start, kept for the metrics
// the broker publishes. Every field is a relaxed atomic written without a
// lock wherever the event happens; the groups that every access check or
// login touches lie on cache lines of their own, so threads counting
// different things do not share a line. The answer times of the auth
// service are a histogram of whole milliseconds that the publisher empties
// once an interval.
#pragma once

#include <atomic>
#include <cstdint>

#include "acl/access_kind.h"

namespace bx {

// Why a login was refused, one counter each.
enum class refusal_cause : uint8_t {
    service_status,     // the auth service answered another status than 200
    unreachable,        // no connection, or the request could not be sent
    timed_out,          // no complete answer in time
    not_http,           // the answer had no HTTP status line
    no_memory,
    revoked_in_flight,  // the user's key changed while the service was asked
    waited_too_long,    // the login waited for its turn past its limit
    no_username,
    no_password,
    username_too_long,
    no_client_id,
};
inline constexpr int refusal_cause_count = 11;

inline constexpr int access_kind_count = 3;

// Answer times from 0 to this many milliseconds have a bucket each; longer
// ones share the last (the exchange gives up after 6000 ms anyway).
inline constexpr uint32_t answer_time_limit_ms = 6000;

struct alignas(64) check_counters {
    // [access kind][0 denied, 1 allowed]
    std::atomic<uint64_t> outcomes[access_kind_count][2]{};
    std::atomic<uint64_t> cached{0};  // of those, answered from the decision cache
};

struct alignas(64) login_counters {
    std::atomic<uint64_t> accepted{0};
    std::atomic<uint64_t> refused[refusal_cause_count]{};
};

struct alignas(64) answer_times {
    std::atomic<uint32_t> buckets[answer_time_limit_ms + 1]{};
    std::atomic<uint32_t> longest_ms{0};
    // Raised after each answer's bucket: an interval without answers skips
    // the histogram's scan.
    std::atomic<uint64_t> noted{0};
};

// The last snapshot load that read the file, and the loads so far.
struct alignas(64) snapshot_counters {
    std::atomic<uint64_t> loads{0};         // loads that read the file
    std::atomic<uint64_t> failed_loads{0};  // loads that could not open it
    std::atomic<uint64_t> last_load_us{0};
    std::atomic<uint32_t> records[5]{};     // F, X, R, S, K of the last load that read the file
    std::atomic<uint32_t> lines_ignored{0};
    std::atomic<bool> ts_mark{false};
    std::atomic<bool> last_load_failed{false};
};

struct alignas(64) revocation_counters {
    std::atomic<uint64_t> users{0};             // users whose sessions were revoked
    std::atomic<uint64_t> sessions_dropped{0};
    std::atomic<uint64_t> disconnects_asked{0};  // kicks asked of the broker
};

struct metric_counters {
    check_counters checks;
    login_counters logins;
    answer_times answers;
    snapshot_counters snapshot;
    revocation_counters revocations;
};

// One access check's outcome; `cached` when the decision cache answered it.
inline void count_check(metric_counters& counters, access_kind kind, bool allowed) {
    counters.checks.outcomes[static_cast<int>(kind)][allowed ? 1 : 0].fetch_add(1, std::memory_order_relaxed);
}
inline void count_cached_check(metric_counters& counters, access_kind kind, bool allowed) {
    count_check(counters, kind, allowed);
    counters.checks.cached.fetch_add(1, std::memory_order_relaxed);
}

inline void count_refusal(metric_counters& counters, refusal_cause cause) {
    counters.logins.refused[static_cast<int>(cause)].fetch_add(1, std::memory_order_relaxed);
}

// One answer of the auth service that took `milliseconds`.
void note_answer_time(answer_times& times, uint64_t milliseconds);

// The answer times since the last call: median, 99th percentile (the
// smallest time that at least that share of answers did not exceed) and
// maximum, in milliseconds; all 0 when there was none. Empties the
// histogram; answers noted meanwhile count in this interval or the next.
struct answer_time_figures {
    uint64_t answers;
    uint64_t median_ms;
    uint64_t p99_ms;
    uint64_t max_ms;
};
answer_time_figures take_answer_times(answer_times& times);

// Puts every counter back to zero. For tests and init; no check may run.
void reset_metric_counters(metric_counters& counters);

}  // namespace bx
