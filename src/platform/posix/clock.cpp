// POSIX clocks: the fine monotonic clock for durations, time() for calendar
// seconds. The tick is inline in the header.
#include <ctime>

#include "platform/clock.h"

namespace bx {

uint64_t system_tick_us() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000u + static_cast<uint64_t>(now.tv_nsec) / 1000u;
}

int64_t system_calendar_seconds() { return static_cast<int64_t>(time(nullptr)); }

}  // namespace bx
