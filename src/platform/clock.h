// The two clocks of the plugin: a monotonic millisecond tick and calendar
// seconds. Both read through replaceable sources so tests can control time;
// the sources are atomics, so no lock is needed.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>

namespace bx {

using tick_source = uint64_t (*)();
using calendar_source = int64_t (*)();

// The real tick. On POSIX, inline: every access check of the version 4
// module reads it. It only measures intervals of seconds, so Linux's coarse
// monotonic clock serves: it is read without asking the hardware, to within
// a few milliseconds. Windows implements it out of line.
#if defined(_WIN32)
uint64_t system_tick_ms();
#else
inline uint64_t system_tick_ms() {
    timespec now{};
#if defined(CLOCK_MONOTONIC_COARSE)
    clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
#else
    clock_gettime(CLOCK_MONOTONIC, &now);
#endif
    return static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u;
}
#endif

namespace clock_detail {
// The test's tick source; null: the real clock.
extern std::atomic<tick_source> g_tick_source;
}  // namespace clock_detail

// Milliseconds since an arbitrary start; never goes back. Inline: every
// access check of the version 4 module reads it.
inline uint64_t tick_ms() {
    const tick_source source = clock_detail::g_tick_source.load(std::memory_order_acquire);
    return source != nullptr ? source() : system_tick_ms();
}
// Seconds since the Unix epoch.
int64_t calendar_seconds();

// Replace a clock; null restores the real one. For tests only.
void set_tick_source(tick_source source);
void set_calendar_source(calendar_source source);

// The other real clocks, implemented per platform. Microseconds of the
// fine monotonic clock, for measuring short work (a
// snapshot load); not replaceable, since only a duration is reported.
uint64_t system_tick_us();
int64_t system_calendar_seconds();

}  // namespace bx
