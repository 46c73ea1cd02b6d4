// The test clock's values and the sources it installs in the plugin.
#include "support/test_clock.h"

#include <atomic>

#include "platform/clock.h"

namespace bx_test {
namespace {
// The values live in namespace-scope atomics, not in the test_clock object, because the sources
// handed to the plugin are the free functions read_tick and read_calendar, which take no object.
// So every test_clock shares these two values.
std::atomic<uint64_t> g_tick{0};
std::atomic<int64_t> g_calendar{0};
uint64_t read_tick() { return g_tick.load(); }
int64_t read_calendar() { return g_calendar.load(); }
}  // namespace

// Both values are stored before the sources are installed, so the plugin's first read through a
// new source already sees the chosen tick and calendar.
test_clock::test_clock(uint64_t tick_ms, int64_t calendar_seconds) {
    g_tick.store(tick_ms);
    g_calendar.store(calendar_seconds);
    bx::set_tick_source(read_tick);
    bx::set_calendar_source(read_calendar);
}

// Clearing both sources hands the plugin back its real clocks; g_tick and g_calendar keep their
// last values until the next test_clock sets them.
test_clock::~test_clock() {
    bx::set_tick_source(nullptr);
    bx::set_calendar_source(nullptr);
}

void test_clock::set_tick(uint64_t tick_ms) { g_tick.store(tick_ms); }
void test_clock::advance_tick(uint64_t milliseconds) { g_tick.fetch_add(milliseconds); }
void test_clock::set_calendar(int64_t seconds) { g_calendar.store(seconds); }
void test_clock::advance_calendar(int64_t seconds) { g_calendar.fetch_add(seconds); }
uint64_t test_clock::tick() const { return g_tick.load(); }
int64_t test_clock::calendar() const { return g_calendar.load(); }

}  // namespace bx_test
