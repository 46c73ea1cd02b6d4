// The two clocks of the plugin: a monotonic millisecond tick and calendar
// seconds. Both read through replaceable sources so tests can control time;
// the sources are atomics, so no lock is needed.
#pragma once

#include <cstdint>

namespace bx {

// Milliseconds since an arbitrary start; never goes back.
uint64_t tick_ms();
// Seconds since the Unix epoch.
int64_t calendar_seconds();

using tick_source = uint64_t (*)();
using calendar_source = int64_t (*)();

// Replace a clock; null restores the real one. For tests only.
void set_tick_source(tick_source source);
void set_calendar_source(calendar_source source);

// The real clocks, implemented per platform.
uint64_t system_tick_ms();
// Microseconds of the fine monotonic clock, for measuring short work (a
// snapshot load); not replaceable, since only a duration is reported.
uint64_t system_tick_us();
int64_t system_calendar_seconds();

}  // namespace bx
