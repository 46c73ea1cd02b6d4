// POSIX clocks: CLOCK_MONOTONIC for the tick, time() for calendar seconds.
#include <ctime>

#include "platform/clock.h"

namespace bx {

uint64_t system_tick_ms() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u;
}

int64_t system_calendar_seconds() { return static_cast<int64_t>(time(nullptr)); }

}  // namespace bx
