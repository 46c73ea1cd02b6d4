// The version 4 check's upkeep hint under threads: checkers on several
// threads settle it again and again while a login on another thread polls
// the rewritten snapshot (a login's refresh leaves the revocations it queues
// to the checks). Whichever thread polled, once the login has returned and
// the checks in flight have ended, the next check drops the revoked user's
// session and the broker has been asked to disconnect the user: no settle
// made from the state before the poll may hide the queued revocation. The
// checkers resume after a varying pause, so some rounds have them settle
// while the login's reload is under way and some let them poll first. Run
// under ThreadSanitizer it also shows the hint's settling free of races.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "plugin/broker_codes.h"
#include "plugin/plugin_state.h"
#include "stress/stress_world.h"
#include "support/fake_broker.h"
#include "support/snapshot_file.h"
#include "support/test_clock.h"

namespace bx_test::stress {
namespace {

constexpr int checker_count = 2;
constexpr int rounds = 150;
constexpr int64_t first_mtime = 1800000000;
const char* const topic = "brixview/0a1b2c3d/status";

// Checker threads that can be held between two checks, so the test knows
// that no check is in flight.
class checkers {
public:
    checkers(struct mosquitto* steady, struct mosquitto* revoked) {
        for (int i = 0; i < checker_count; ++i) {
            threads_.emplace_back([this, steady, revoked] {
                while (!stop_.load()) {
                    if (held_.load()) {
                        ++parked_;
                        while (held_.load() && !stop_.load()) std::this_thread::yield();
                        --parked_;
                        continue;
                    }
                    if (check(1, steady, topic) != 0) ++steady_denied_;
                    check(1, revoked, topic);
                }
            });
        }
    }
    ~checkers() { finish(); }
    // Returns once every checker waits between two checks.
    void hold() {
        held_ = true;
        while (parked_.load() < checker_count) std::this_thread::yield();
    }
    void release() { held_ = false; }
    void finish() {
        stop_ = true;
        for (std::thread& thread : threads_) {
            if (thread.joinable()) thread.join();
        }
    }
    int steady_denied() const { return steady_denied_.load(); }

private:
    std::atomic<bool> stop_{false};
    std::atomic<bool> held_{false};
    std::atomic<int> parked_{0};
    std::atomic<int> steady_denied_{0};
    std::vector<std::thread> threads_;
};

int kicks_of(const std::string& username) {
    int count = 0;
    for (const kick_call& kick : kicks()) count += kick.username == username ? 1 : 0;
    return count;
}

// With the metrics published, a reload is counted and takes a way of its own.
class HintedUpkeepStress : public ::testing::TestWithParam<bool> {};

TEST_P(HintedUpkeepStress, RevocationQueuedByALoginOnOneThreadReachesTheNextCheckOnAnother) {
    auth_fixture service;
    service.on_request(answer_for);
    ASSERT_TRUE(service.start());
    reset_fake_broker();
    const long baseline = live_blocks();
    const std::string path = scratch_path("hinted_upkeep_snapshot.txt");
    ASSERT_TRUE(write_snapshot(path, snapshot_text(0), first_mtime));
    // Every login is stamped before each rewrite's revocation time.
    test_clock clock(1000000, first_mtime - 100);
    ASSERT_EQ(init_plugin({{"auth_port", std::to_string(service.port())}, {"snapshot_path", path},
                           {"server_id", server_id}, {"metrics_interval", GetParam() ? "1" : "0"}}),
              0);
    struct mosquitto* steady = handle(1);
    struct mosquitto* rot = handle(2);
    struct mosquitto* login_client = handle(3);
    ASSERT_EQ(log_in(steady, "steady"), 0);

    checkers running(steady, rot);
    int missed = 0, not_kicked = 0;
    for (int round = 1; round <= rounds; ++round) {
        running.hold();
        ASSERT_EQ(log_in(rot, "rot1"), 0) << "round " << round;
        ASSERT_EQ(check(1, rot, topic), 0) << "round " << round << ": the new session answers";
        const int kicked_before = kicks_of("rot1");
        ASSERT_TRUE(write_snapshot(path, snapshot_text(round), first_mtime + 10 * round));
        // The poll is due; the checkers meet it first, or settle the hint
        // while the login's reload runs, or do not look until it returned.
        clock.advance_tick(2000);
        std::thread login([login_client] { log_in(login_client, "steady"); });
        std::this_thread::sleep_for(std::chrono::microseconds((round % 6) * 100));
        running.release();
        login.join();
        running.hold();
        if (check(1, rot, topic) != bx::result_access_denied) ++missed;
        if (kicks_of("rot1") != kicked_before + 1) ++not_kicked;
        running.release();
    }
    running.finish();
    EXPECT_EQ(missed, 0) << "checks answered for a revoked session after the login's poll, of " << rounds;
    EXPECT_EQ(not_kicked, 0) << "rounds whose revocation asked no disconnect, of " << rounds;
    EXPECT_EQ(running.steady_denied(), 0);
    cleanup_plugin();
    EXPECT_EQ(live_blocks(), baseline) << "blocks left after cleanup";
    service.stop();
    std::remove(path.c_str());
}

INSTANTIATE_TEST_SUITE_P(MetricsOnAndOff, HintedUpkeepStress, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "MetricsPublished" : "NoMetrics";
                         });

}  // namespace
}  // namespace bx_test::stress
