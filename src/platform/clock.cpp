// Dispatch of the two clocks to the real platform clock or a test's source.
#include "platform/clock.h"

#include <atomic>

namespace bx {
namespace clock_detail {
std::atomic<tick_source> g_tick_source{nullptr};
}  // namespace clock_detail

namespace {
std::atomic<calendar_source> g_calendar_source{nullptr};
}  // namespace

int64_t calendar_seconds() {
    calendar_source source = g_calendar_source.load(std::memory_order_acquire);
    return source ? source() : system_calendar_seconds();
}

void set_tick_source(tick_source source) { clock_detail::g_tick_source.store(source, std::memory_order_release); }

void set_calendar_source(calendar_source source) {
    g_calendar_source.store(source, std::memory_order_release);
}

}  // namespace bx
