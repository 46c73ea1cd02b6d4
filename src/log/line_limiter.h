// line_limiter: the flood guard of the plugin's log. At most 100 lines go
// out in a second; lines past that are counted, and the first line let out
// in a later second is preceded by one that says how many were held back.
// Shared by every thread; its own lock guards its counts.
#pragma once

#include <cstdint>

#include "platform/lock.h"

namespace bx {

inline constexpr uint32_t lines_per_second = 100;

struct line_limiter {
    platform_lock lock;
    uint64_t window_start_ms;   // lock; tick at which the current second began
    uint32_t lines_in_window;   // lock
    uint64_t suppressed;        // lock; held back and not yet reported
    uint64_t held_back_total;   // lock; held back since start, for the metrics
};

struct limiter_answer {
    bool may_write;             // the caller's line may go out
    uint64_t report_suppressed; // when > 0, first write a line saying so
};

// REQUIRES: the limiter's lock created. Asks for one line at tick `now`
// (milliseconds). A second is counted from the first line asked for after
// the last one ended; the report of the lines held back comes with the
// first line let out after them.
limiter_answer admit_line(line_limiter& limiter, uint64_t now);
// REQUIRES: the limiter's lock created. The count held back and not yet
// reported, which is then cleared: for shut-down.
uint64_t take_suppressed(line_limiter& limiter);

}  // namespace bx
