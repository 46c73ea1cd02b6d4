// Win32 clocks: GetTickCount64 for the tick, the performance counter for
// durations in microseconds, _time64 for calendar seconds.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <ctime>

#include "platform/clock.h"

namespace bx {

uint64_t system_tick_ms() { return static_cast<uint64_t>(GetTickCount64()); }
uint64_t system_tick_us() {
    LARGE_INTEGER count{};
    LARGE_INTEGER frequency{};
    if (!QueryPerformanceCounter(&count) || !QueryPerformanceFrequency(&frequency) || frequency.QuadPart <= 0) {
        return static_cast<uint64_t>(GetTickCount64()) * 1000u;
    }
    const uint64_t ticks = static_cast<uint64_t>(count.QuadPart);
    const uint64_t per_second = static_cast<uint64_t>(frequency.QuadPart);
    return ticks / per_second * 1000000u + ticks % per_second * 1000000u / per_second;
}

int64_t system_calendar_seconds() { return static_cast<int64_t>(_time64(nullptr)); }

}  // namespace bx
