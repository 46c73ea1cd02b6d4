// The flood guard's counting; see the header.
#include "log/line_limiter.h"

namespace bx {

limiter_answer admit_line(line_limiter& limiter, uint64_t now) {
    lock_guard hold(limiter.lock);
    limiter_answer answer{false, 0};
    // A new window opens when no line is counted yet, or at least 1000 ms after the last start.
    // Opening one hands the pending count to the caller: with a start at 5000, a call at 5999
    // stays in the window and one at 6000 opens a new one.
    if (limiter.lines_in_window == 0 || now - limiter.window_start_ms >= 1000) {
        limiter.window_start_ms = now;
        limiter.lines_in_window = 0;
        answer.report_suppressed = limiter.suppressed;
        limiter.suppressed = 0;
    }
    // A refused line is counted twice: in suppressed until it is reported, and in held_back_total
    // for good.
    if (limiter.lines_in_window >= lines_per_second) {
        ++limiter.suppressed;
        ++limiter.held_back_total;
        return answer;
    }
    ++limiter.lines_in_window;
    answer.may_write = true;
    return answer;
}

uint64_t take_suppressed(line_limiter& limiter) {
    lock_guard hold(limiter.lock);
    const uint64_t count = limiter.suppressed;
    limiter.suppressed = 0;
    return count;
}

}  // namespace bx
