// Counting a load for its log line; see the header.
#include "snapshot/load_report.h"

#include "platform/clock.h"
#include "snapshot/snapshot_load_job.h"

namespace bx {
namespace {

// Stores the line number only while fewer than ignored_lines_named (5) were seen, so the sixth
// ignored line finds ignored at 5, is counted but not named; the count stops at INT32_MAX instead
// of overflowing.
void on_ignored(void* context, int32_t line, line_problem) {
    auto& report = *static_cast<load_report*>(context);
    if (report.ignored < ignored_lines_named) report.first_ignored[report.ignored] = line;
    if (report.ignored < INT32_MAX) ++report.ignored;
}

// Counts one per X line that added exclusions, whatever the number of exclusions it added.
void on_exclusions(void* context, int32_t, int32_t, int32_t, int32_t) {
    auto& report = *static_cast<load_report*>(context);
    if (report.exclusion_lines < INT32_MAX) ++report.exclusion_lines;
}

void on_key_line(void* context, int32_t, const char*) {
    auto& report = *static_cast<load_report*>(context);
    if (report.key_lines < INT32_MAX) ++report.key_lines;
}

// Repeated marks leave the flag set; the line number is not kept.
void on_ts_mark(void* context, int32_t) { static_cast<load_report*>(context)->ts_mark = true; }

}  // namespace

// The observer's context is `report` itself, so the report must outlive every load that uses this
// observer.
parse_observer load_report_observer(load_report& report) {
    return parse_observer{on_ignored, on_exclusions, on_key_line, on_ts_mark, &report};
}

void finish_load_report(load_report& report, const snapshot_load_job& job, const permission_snapshot& snapshot,
                        bool opened, int32_t revoked) {
    report.opened = opened;
    report.microseconds = job.step_microseconds;
    report.slices = job.steps;
    report.longest_slice_microseconds = job.longest_step_microseconds;
    // On a failed load the record counts are left as they were.
    if (opened) {
        report.grants = snapshot.grants.count;
        report.rules = snapshot.rules.count;
        report.key_topics = snapshot.key_topics_table.count;
    }
    report.revoked = revoked;
}

bool load_snapshot_reported(permission_snapshot& snapshot, const char* path, string_list* revoked,
                            file_version* version_read, load_report* report) {
    if (report == nullptr) return load_snapshot(snapshot, path, revoked, version_read);
    *report = load_report{};
    const parse_observer observer = load_report_observer(*report);
    const uint64_t start = system_tick_us();
    report->opened = load_snapshot(snapshot, path, revoked, version_read, &observer);
    report->microseconds = system_tick_us() - start;
    // The load runs in one call, so it counts as one slice whose length is the whole time.
    report->slices = 1;
    report->longest_slice_microseconds = report->microseconds;
    if (report->opened) {
        report->grants = snapshot.grants.count;
        report->rules = snapshot.rules.count;
        report->key_topics = snapshot.key_topics_table.count;
    }
    // Counts the whole list, including names already in it before this load, since the load
    // appends to a non-empty list.
    if (revoked != nullptr) report->revoked = revoked->count;
    return report->opened;
}

}  // namespace bx
