// POSIX clocks: the monotonic clock for the tick, time() for calendar
// seconds. Every access check reads the tick, and it only measures intervals
// of seconds, so Linux's coarse monotonic clock serves: it is read without
// asking the hardware, in a few instructions, to within a few milliseconds.
#include <ctime>

#include "platform/clock.h"

namespace bx {

uint64_t system_tick_ms() {
    timespec now{};
#if defined(CLOCK_MONOTONIC_COARSE)
    clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
#else
    clock_gettime(CLOCK_MONOTONIC, &now);
#endif
    return static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u;
}

uint64_t system_tick_us() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000u + static_cast<uint64_t>(now.tv_nsec) / 1000u;
}

int64_t system_calendar_seconds() { return static_cast<int64_t>(time(nullptr)); }

}  // namespace bx
