// The published names and their text; see the header.
#include "metrics/metric_publisher.h"

#include <charconv>
#include <cstring>

namespace bx {
namespace {

// A lambda with no captures converts to the plain function pointer that metric_name::read holds,
// and it can be used in the constexpr table.
#define BX_FIGURE(field) [](const metric_figures& f) -> uint64_t { return f.field; }

// Each refusal entry's index must equal its refusal_cause value. Each checks entry indexes
// [kind][0 denied, 1 allowed], so every "allowed" name reads column 1.
constexpr metric_name g_names[] = {
    {"logins/accepted", metric_format::whole, BX_FIGURE(logins_accepted)},
    {"logins/refused/service_status", metric_format::whole, BX_FIGURE(logins_refused[0])},
    {"logins/refused/unreachable", metric_format::whole, BX_FIGURE(logins_refused[1])},
    {"logins/refused/timed_out", metric_format::whole, BX_FIGURE(logins_refused[2])},
    {"logins/refused/not_http", metric_format::whole, BX_FIGURE(logins_refused[3])},
    {"logins/refused/no_memory", metric_format::whole, BX_FIGURE(logins_refused[4])},
    {"logins/refused/revoked_in_flight", metric_format::whole, BX_FIGURE(logins_refused[5])},
    {"logins/refused/waited_too_long", metric_format::whole, BX_FIGURE(logins_refused[6])},
    {"logins/refused/no_username", metric_format::whole, BX_FIGURE(logins_refused[7])},
    {"logins/refused/no_password", metric_format::whole, BX_FIGURE(logins_refused[8])},
    {"logins/refused/username_too_long", metric_format::whole, BX_FIGURE(logins_refused[9])},
    {"logins/refused/no_client_id", metric_format::whole, BX_FIGURE(logins_refused[10])},
    {"logins/in_flight", metric_format::whole, BX_FIGURE(logins_in_flight)},
    {"logins/waiting", metric_format::whole, BX_FIGURE(logins_waiting)},
    {"logins/answer_ms/median", metric_format::whole, BX_FIGURE(answer_times.median_ms)},
    {"logins/answer_ms/p99", metric_format::whole, BX_FIGURE(answer_times.p99_ms)},
    {"logins/answer_ms/max", metric_format::whole, BX_FIGURE(answer_times.max_ms)},
    {"checks/read/allowed", metric_format::whole, BX_FIGURE(checks[0][1])},
    {"checks/read/denied", metric_format::whole, BX_FIGURE(checks[0][0])},
    {"checks/write/allowed", metric_format::whole, BX_FIGURE(checks[1][1])},
    {"checks/write/denied", metric_format::whole, BX_FIGURE(checks[1][0])},
    {"checks/subscribe/allowed", metric_format::whole, BX_FIGURE(checks[2][1])},
    {"checks/subscribe/denied", metric_format::whole, BX_FIGURE(checks[2][0])},
    {"checks/cached", metric_format::whole, BX_FIGURE(checks_cached)},
    {"sessions/now", metric_format::whole, BX_FIGURE(sessions_now)},
    {"sessions/evicted", metric_format::whole, BX_FIGURE(sessions_evicted)},
    {"snapshot/loads", metric_format::whole, BX_FIGURE(snapshot_loads)},
    {"snapshot/failed_loads", metric_format::whole, BX_FIGURE(snapshot_failed_loads)},
    {"snapshot/last_error", metric_format::whole, BX_FIGURE(snapshot_last_error)},
    {"snapshot/last_load_ms", metric_format::thousandths, BX_FIGURE(snapshot_last_load_us)},
    {"snapshot/records/F", metric_format::whole, BX_FIGURE(snapshot_records[0])},
    {"snapshot/records/X", metric_format::whole, BX_FIGURE(snapshot_records[1])},
    {"snapshot/records/R", metric_format::whole, BX_FIGURE(snapshot_records[2])},
    {"snapshot/records/S", metric_format::whole, BX_FIGURE(snapshot_records[3])},
    {"snapshot/records/K", metric_format::whole, BX_FIGURE(snapshot_records[4])},
    {"snapshot/lines_ignored", metric_format::whole, BX_FIGURE(snapshot_lines_ignored)},
    {"snapshot/mtime_age_s", metric_format::whole, BX_FIGURE(snapshot_mtime_age_s)},
    {"snapshot/poll_age_s", metric_format::whole, BX_FIGURE(snapshot_poll_age_s)},
    {"snapshot/ts_mark", metric_format::whole, BX_FIGURE(snapshot_ts_mark)},
    {"revocations/users", metric_format::whole, BX_FIGURE(revoked_users)},
    {"revocations/sessions_dropped", metric_format::whole, BX_FIGURE(revoked_sessions_dropped)},
    {"revocations/disconnects_asked", metric_format::whole, BX_FIGURE(revoked_disconnects_asked)},
    {"identity/known", metric_format::whole, BX_FIGURE(identity_known)},
    {"identity/failed_fetches", metric_format::whole, BX_FIGURE(identity_failed_fetches)},
    {"log/lines_held_back", metric_format::whole, BX_FIGURE(log_lines_held_back)},
};

#undef BX_FIGURE

// The last cause must be index 10 and the count must be 11, so a cause added at the end stops the
// build until the table gains its topic.
static_assert(static_cast<int>(refusal_cause::no_client_id) == 10 && refusal_cause_count == 11,
              "the refusal topics above follow the causes' order");

}  // namespace

// The count comes from the array's size, so an added entry is counted and published with no other
// change.
const metric_name* metric_names(size_t* count) {
    *count = sizeof g_names / sizeof g_names[0];
    return g_names;
}

size_t format_metric(uint64_t value, metric_format format, char* text, size_t size) {
    // One byte is kept back for the NUL, and to_chars writes only up to `end`. The 24-byte minimum
    // covers the longest output: 20 digits for a whole number, or 17 digits plus ".ddd" for
    // thousandths, then the NUL.
    char* end = text + size - 1;
    // Thousandths write only the whole part here. For example, 1005 gives "1".
    char* at = std::to_chars(text, end, format == metric_format::whole ? value : value / 1000).ptr;
    if (format == metric_format::thousandths) {
        // The three decimals are written as hundreds, tens and units, with leading zeros kept.
        // Part 5 gives ".005", so 1005 becomes "1.005" and 334 becomes "0.334".
        const uint64_t part = value % 1000;
        *at++ = '.';
        *at++ = static_cast<char>('0' + part / 100);
        *at++ = static_cast<char>('0' + part / 10 % 10);
        *at++ = static_cast<char>('0' + part % 10);
    }
    *at = '\0';
    // The NUL is not counted: "0.334" returns 5.
    return static_cast<size_t>(at - text);
}

void publish_figures(const metric_figures& figures, metric_sink sink, void* context) {
    constexpr size_t root_length = 20;
    // This checks root_length against the root written out again here, so metrics_topic_root and
    // this literal must change together.
    static_assert(sizeof "$SYS/broker/bx_auth/" - 1 == root_length);
    char topic[96];
    // The root is copied once, without its NUL. Each name below overwrites the previous one after
    // it and brings its own NUL.
    std::memcpy(topic, metrics_topic_root, root_length);
    for (const metric_name& entry : g_names) {
        const size_t name_length = std::strlen(entry.name);
        // With `>=`, room for the NUL remains, so a name of 76 bytes or more is skipped rather
        // than cut.
        if (root_length + name_length >= sizeof topic) continue;
        std::memcpy(topic + root_length, entry.name, name_length + 1);
        // 32 bytes meet format_metric's requirement of at least 24.
        char payload[32];
        const size_t length = format_metric(entry.read(figures), entry.format, payload, sizeof payload);
        // The topic and payload buffers are reused or gone once this returns, so the sink must
        // copy what it keeps.
        sink(topic, payload, length, context);
    }
}

}  // namespace bx
