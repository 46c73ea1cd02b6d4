// The flood guard: at most 100 lines in a second, the rest counted and
// reported once with the next line let out, or at shut-down; driven by the
// test clock through the event log, as the plugin drives it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "log/event_log.h"
#include "platform/clock.h"
#include "support/test_clock.h"

namespace {

// Holds the texts keep_line receives. It is a global because the writer is a plain function
// pointer, and SetUp clears it for each test.
std::vector<std::string> g_written;

void keep_line(bx::log_level, const char* text) { g_written.push_back(text); }

class LineLimiterTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_written.clear();
        log_.writer = keep_line;
        log_.setting.store(bx::log_setting::refusals);
        // The limiter's lock is created here and destroyed in TearDown, so each test uses the
        // event log only between the two.
        log_.limiter.lock.create();
    }
    void TearDown() override { log_.limiter.lock.destroy(); }

    // Tries `count` lines at the clock's tick; how many went out.
    int try_lines(int count) {
        int written = 0;
        for (int i = 0; i < count; ++i) {
            bx::log_line line;
            bx::start_log_line(line);
            bx::append_format(line, "line %d", i);
            // Each line is built first and written only if begin_log_line admits it at the current
            // tick. The returned count is what the limiter let out.
            if (bx::begin_log_line(log_, bx::tick_ms())) {
                bx::write_log_line(log_, bx::log_level::notice, line);
                ++written;
            }
        }
        return written;
    }

    bx_test::test_clock clock_;
    bx::event_log log_;
};

TEST_F(LineLimiterTest, AHundredLinesASecondThenOneLineSayingHowManyWereHeldBack) {
    // Worked count: 5000 tried gives 100 out and 4900 held. Ten more at tick 999 make 4910. At
    // tick 1000 the first admitted line is preceded by the 4910 report, so there are 100 + 1 + 100
    // = 201 lines. The next 4900 are reported only when a line is let out 60 s later.
    EXPECT_EQ(try_lines(5000), 100);
    EXPECT_EQ(g_written.size(), 100u);
    clock_.advance_tick(999);
    EXPECT_EQ(try_lines(10), 0) << "still the same second";
    clock_.advance_tick(1);
    EXPECT_EQ(try_lines(5000), 100);
    ASSERT_EQ(g_written.size(), 201u);
    EXPECT_EQ(g_written[100], "bx_auth: 4910 lines held back: at most 100 lines a second are written");
    EXPECT_EQ(g_written[101], "bx_auth: line 0");
    clock_.advance_tick(60000);
    EXPECT_EQ(try_lines(1), 1);
    EXPECT_EQ(g_written[201], "bx_auth: 4900 lines held back: at most 100 lines a second are written");
}

TEST_F(LineLimiterTest, QuietSecondsReportNothingAndShutDownReportsWhatIsLeft) {
    for (int second = 0; second < 3; ++second) {
        EXPECT_EQ(try_lines(100), 100) << "second " << second;
        clock_.advance_tick(1000);
    }
    EXPECT_EQ(g_written.size(), 300u) << "no report without held-back lines";
    EXPECT_EQ(try_lines(150), 100);
    bx::flush_suppressed(log_);
    ASSERT_EQ(g_written.size(), 401u);
    EXPECT_EQ(g_written.back(), "bx_auth: 50 lines held back: at most 100 lines a second are written");
    bx::flush_suppressed(log_);
    EXPECT_EQ(g_written.size(), 401u) << "reported once";
}

TEST_F(LineLimiterTest, NoWriterWritesNothing) {
    // Without a writer nothing is written or flushed, and logs_refusals is false even though the
    // setting is refusals.
    log_.writer = nullptr;
    EXPECT_EQ(try_lines(10), 0);
    bx::flush_suppressed(log_);
    EXPECT_TRUE(g_written.empty());
    EXPECT_FALSE(bx::logs_refusals(log_));
}

}  // namespace
