// The version 4 check's upkeep hint: the first tick at which the snapshot,
// the identity or the metrics may have work. Settled from each kind of
// state, it is the earliest of their due ticks, or 0 while work waits now;
// and a change made by another caller reaches the next check even where
// that check read the clock before the change was made.
#include <gtest/gtest.h>

#include <cstdint>

#include "access_world.h"
#include "metrics/metric_schedule.h"
#include "plugin/plugin_state.h"
#include "plugin/snapshot_binding.h"
#include "plugin/upkeep_hint.h"
#include "support/test_clock.h"

namespace {

using namespace acl_test;

class UpkeepHintTest : public access_world {};

struct hint_case {
    const char* name;
    bool load_pending;
    bool queue_filled;
    uint64_t identity_fetch_tick_plus_one;  // 0: no identity known
    uint64_t last_poll_tick;
    uint64_t metrics_due;
    uint64_t expected;
};

TEST_F(UpkeepHintTest, HintIsTheFirstTickAnyUpkeepIsDue) {
    constexpr uint64_t never = bx::never_due;
    const hint_case cases[] = {
        {"the poll first", false, false, 1001, 5000, never, 7000},
        {"the metrics first", false, false, 1001, 5000, 6000, 6000},
        {"the identity's refresh first", false, false, 1001, 400000, never, 301001},
        {"the poll and the metrics at the same tick", false, false, 1001, 5000, 7000, 7000},
        {"a load under way", true, false, 1001, 5000, never, 0},
        {"revocations waiting", false, true, 1001, 5000, never, 0},
        {"no identity known", false, false, 0, 5000, never, 0},
        {"a poll whose next falls past the clock's end", false, false, 1001, UINT64_MAX - 1000, never, 0},
        {"an identity whose refresh falls past the clock's end", false, false, UINT64_MAX - 5, 5000, never, 0},
    };
    start("F alice *\n");
    for (const hint_case& c : cases) {
        bx::g_plugin.refresh.load_pending.store(c.load_pending);
        bx::g_plugin.refresh.queue_filled.store(c.queue_filled);
        bx::g_plugin.identity.known_fetch_tick_plus_one.store(c.identity_fetch_tick_plus_one);
        bx::g_plugin.refresh.last_poll_tick.store(c.last_poll_tick);
        bx::g_plugin.metrics_schedule.next_due.store(c.metrics_due);
        bx::settle_upkeep_hint();
        EXPECT_EQ(bx::g_plugin.upkeep_quiet_until.load(), c.expected) << c.name;
        EXPECT_EQ(bx::upkeep_quiet_at(c.expected), false) << c.name << ": upkeep at the hint's tick";
        if (c.expected > 0) EXPECT_EQ(bx::upkeep_quiet_at(c.expected - 1), true) << c.name;
    }
    bx::g_plugin.refresh.load_pending.store(false);
    bx::g_plugin.refresh.queue_filled.store(false);
}

// A login's refresh (which leaves revocations to the checks) polls and
// queues a changed key; a check that read the clock a moment before that
// poll, as one on another thread may, still carries the revocation out
// instead of answering from the session's cache.
TEST_F(UpkeepHintTest, RevocationQueuedAfterACheckReadTheClockReachesThatCheck) {
    // The fake broker keeps the kicks of the tests before this one.
    bx_test::reset_fake_broker();
    bx_test::test_clock clock(1000000, 1800000050);
    add_account("alice", {.features = "*", .topic_id = "A1"});
    start("TS 1\nK alice k1\nF alice *\n");
    set_file_mtime(1800000000);
    clock.advance_tick(2001);
    // Polls: the next poll is due 2000 ms later.
    check_access(client_handle(9), sub, "brixview/0a1b2c3d/status");
    const uint64_t polled = clock.tick();
    struct mosquitto* alice = login(1, "alice");
    for (int round = 0; round < 3; ++round) {
        ASSERT_EQ(check_access(alice, rd, "brixview/0a1b2c3d/status"), allowed) << "round " << round;
    }
    rewrite_snapshot("TS 2\nK alice k2\nF alice *\n", 1800000100);
    clock.set_tick(polled + 2000);
    bx::refresh_plugin_snapshot(false);
    clock.set_tick(polled + 1999);
    EXPECT_EQ(check_access(alice, rd, "brixview/0a1b2c3d/status"), denied);
    ASSERT_EQ(bx_test::kicks().size(), 1u);
    EXPECT_STREQ(bx_test::kicks()[0].username.c_str(), "alice");
}

}  // namespace
