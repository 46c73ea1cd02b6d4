// Win32 clocks: GetTickCount64 for the tick, _time64 for calendar seconds.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <ctime>

#include "platform/clock.h"

namespace bx {

uint64_t system_tick_ms() { return static_cast<uint64_t>(GetTickCount64()); }
int64_t system_calendar_seconds() { return static_cast<int64_t>(_time64(nullptr)); }

}  // namespace bx
