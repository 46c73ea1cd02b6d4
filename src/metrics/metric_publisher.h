// metric_publisher: the names of the published figures and their text. The
// figures of one turn are gathered into a plain record by the caller (the
// plugin, which takes each lock it needs and releases it); the publisher
// only formats that record and hands each topic and payload to a sink, so
// it takes no lock and calls the sink with none held.
#pragma once

#include <cstddef>
#include <cstdint>

#include "metrics/metric_counters.h"

namespace bx {

inline constexpr const char* metrics_topic_root = "$SYS/broker/bx_auth/";

// One turn's figures. Counters count since start; the others are gauges
// read when the turn was gathered.
struct metric_figures {
    uint64_t logins_accepted;
    uint64_t logins_refused[refusal_cause_count];
    uint64_t logins_in_flight;
    uint64_t logins_waiting;
    answer_time_figures answer_times;
    uint64_t checks[access_kind_count][2];  // [kind][0 denied, 1 allowed]
    uint64_t checks_cached;
    uint64_t sessions_now;
    uint64_t sessions_evicted;
    uint64_t snapshot_loads;
    uint64_t snapshot_failed_loads;
    uint64_t snapshot_last_error;  // snapshot_error
    uint64_t snapshot_last_load_us;
    uint64_t snapshot_records[5];  // F, X, R, S, K
    uint64_t snapshot_lines_ignored;
    uint64_t snapshot_mtime_age_s;
    uint64_t snapshot_poll_age_s;
    uint64_t snapshot_ts_mark;
    uint64_t revoked_users;
    uint64_t revoked_sessions_dropped;
    uint64_t revoked_disconnects_asked;
    uint64_t identity_known;
    uint64_t identity_failed_fetches;
    uint64_t log_lines_held_back;
};

// The codes of snapshot/last_error: what went wrong with the snapshot file
// at the last poll or load.
enum class snapshot_error : uint8_t {
    none = 0,        // the last poll read the file's version, and the last load read the file
    no_version = 1,  // the last poll could not read the file's version (missing, no permission)
    not_opened = 2,  // the last load could not open the file
};

// How a figure is written: a whole number, or a count of thousandths
// written as a decimal number with three places ("0.334").
enum class metric_format : uint8_t { whole, thousandths };

struct metric_name {
    const char* name;  // under metrics_topic_root
    metric_format format;
    uint64_t (*read)(const metric_figures& figures);
};

// Every published figure, in the order published.
const metric_name* metric_names(size_t* count);

// `value` in `format` into `text`, NUL-terminated; the length written.
// REQUIRES: size >= 24.
size_t format_metric(uint64_t value, metric_format format, char* text, size_t size);

using metric_sink = void (*)(const char* topic, const char* payload, size_t length, void* context);

// Hands every figure to `sink` as its full topic and its text, in the
// order of metric_names. Takes no lock; allocates nothing.
void publish_figures(const metric_figures& figures, metric_sink sink, void* context);

}  // namespace bx
