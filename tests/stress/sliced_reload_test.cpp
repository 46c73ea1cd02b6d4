// Large snapshot loads stepped by the checks of several threads at once:
// each check works on the load for a moment when no other thread does, and
// every check decides with a whole snapshot, the old one until the swap and
// the new one after it. Run under ThreadSanitizer it shows that the load's
// owner flag hands the job from thread to thread without a data race.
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

constexpr int worker_count = 3;
constexpr int rewrites = 4;
constexpr int64_t first_mtime = 1700000000;

// Version `version`: thousands of filler users, "steady" granted the public
// logs in every version, and "flip" granted them in odd versions only.
std::string large_snapshot(int version) {
    std::string text;
    for (int i = 0; i < 20000; ++i) text += "F filler" + std::to_string(i) + " logs.public.*\n";
    text += "F steady logs.public.*\n";
    if (version % 2 == 1) text += "F flip logs.public.*\n";
    text += "K steady key-steady\nK flip key-flip\nTS " + std::to_string(version) + "\n";
    return text;
}

TEST(SlicedReloadStress, ChecksOnSeveralThreadsStepTheLoadAndAlwaysDecideWithAWholeSnapshot) {
    auth_fixture service;
    service.on_request([](const auth_request& request) {
        if (request.path == "/internal/server_id") return http_reply(200, "{\"server_id\":\"0a1b2c3d\"}");
        return http_reply(200, "{\"features\":\"\",\"topic_id\":\"T1\"}");
    });
    ASSERT_TRUE(service.start());
    reset_fake_broker();
    const long baseline = live_blocks();
    const std::string path = scratch_path("sliced_stress_snapshot.txt");
    ASSERT_TRUE(write_snapshot(path, large_snapshot(0), first_mtime));
    test_clock clock;
    ASSERT_EQ(init_plugin({{"auth_port", std::to_string(service.port())}, {"snapshot_path", path},
                           {"server_id", server_id}}),
              0);
    struct mosquitto* steady = handle(1);
    struct mosquitto* flip = handle(2);
    ASSERT_EQ(log_in(steady, "steady"), 0);
    ASSERT_EQ(log_in(flip, "flip"), 0);
    const char* topic = "brixalert/0a1b2c3d/logs/public/x";

    std::atomic<bool> stop{false};
    std::atomic<int> steady_denied{0};
    std::atomic<long> checks{0};
    std::vector<std::thread> workers;
    for (int w = 0; w < worker_count; ++w) {
        workers.emplace_back([&] {
            while (!stop.load()) {
                if (check(1, steady, topic) != 0) ++steady_denied;
                check(1, flip, topic);
                ++checks;
            }
        });
    }
    int loaded = 0;
    for (int version = 1; version <= rewrites; ++version) {
        const int64_t mtime = first_mtime + 10 * version;
        ASSERT_TRUE(write_snapshot(path, large_snapshot(version), mtime));
        clock.advance_tick(2000);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (bx::g_plugin.refresh.loaded_mtime_seconds.load() != mtime &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        if (bx::g_plugin.refresh.loaded_mtime_seconds.load() == mtime) ++loaded;
        // The flip user's answer follows the version in force.
        const auto settled = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        const int wanted = version % 2 == 1 ? 0 : bx::result_access_denied;
        while (check(1, flip, topic) != wanted && std::chrono::steady_clock::now() < settled) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        EXPECT_EQ(check(1, flip, topic), wanted) << "version " << version;
    }
    stop = true;
    for (std::thread& worker : workers) worker.join();
    EXPECT_EQ(loaded, rewrites) << "every rewrite was put in force by the checks";
    EXPECT_EQ(steady_denied.load(), 0) << "of " << checks.load() << " checks";
    cleanup_plugin();
    EXPECT_EQ(live_blocks(), baseline) << "blocks left after cleanup";
    service.stop();
    std::remove(path.c_str());
}

}  // namespace
}  // namespace bx_test::stress
