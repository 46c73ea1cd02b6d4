// Writing through the flood guard; see the header.
#include "log/event_log.h"

#include "log/event_lines.h"

namespace bx {
namespace {

// Goes straight to the writer at notice level without asking the limiter, so the report of
// held-back lines is never itself held back. Callers check the writer first.
void write_suppressed(event_log& log, uint64_t count) {
    log_line line;
    describe_suppressed_lines(line, count);
    log.writer(log_level::notice, line.text);
}

}  // namespace

bool begin_log_line(event_log& log, uint64_t now) {
    if (log.writer == nullptr) return false;
    const limiter_answer answer = admit_line(log.limiter, now);
    // The report is written before returning, so it comes out ahead of the caller's own line.
    if (answer.report_suppressed > 0) write_suppressed(log, answer.report_suppressed);
    return answer.may_write;
}

void write_log_line(event_log& log, log_level level, const log_line& line) {
    if (log.writer != nullptr) log.writer(level, line.text);
}

void log_event(event_log& log, log_level level, const log_line& line, uint64_t now) {
    if (begin_log_line(log, now)) write_log_line(log, level, line);
}

void write_unlimited(event_log& log, log_level level, const log_line& line) { write_log_line(log, level, line); }

void flush_suppressed(event_log& log) {
    if (log.writer == nullptr) return;
    // take_suppressed clears the count, so a later admit_line does not report the same lines
    // again.
    const uint64_t count = take_suppressed(log.limiter);
    if (count > 0) write_suppressed(log, count);
}

}  // namespace bx
