// A controllable tick and calendar clock for tests. While a test_clock
// exists the plugin reads its values; the destructor restores the real
// clocks. Values are atomics, so threads may read them.
#pragma once

#include <cstdint>

namespace bx_test {

class test_clock {
public:
    explicit test_clock(uint64_t tick_ms = 1000000, int64_t calendar_seconds = 1700000000);
    ~test_clock();
    test_clock(const test_clock&) = delete;
    test_clock& operator=(const test_clock&) = delete;

    void set_tick(uint64_t tick_ms);
    void advance_tick(uint64_t milliseconds);
    void set_calendar(int64_t seconds);
    void advance_calendar(int64_t seconds);
    uint64_t tick() const;
    int64_t calendar() const;
};

}  // namespace bx_test
