// Access checks on several threads while the server identity keeps
// changing between two values and the clients log in again, for both ways
// of keeping the identity: fetched by the check that finds it due, or by
// the broker's tick. Denials are cached too (no log). A check during which
// the identity stayed the same must answer as that identity gives, whether
// it decided or its session's cache answered; answers cached under an
// identity no longer in force must never come back. Run under
// ThreadSanitizer it also shows that the identity's quick test without
// server_id_lock races with nothing.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "acl/access_kind.h"
#include "authsvc/server_identity.h"
#include "platform/clock.h"
#include "plugin/access_check.h"
#include "plugin/broker_client.h"
#include "plugin/plugin_state.h"
#include "plugin/tick_work.h"
#include "stress/stress_world.h"
#include "support/snapshot_file.h"
#include "support/test_clock.h"

namespace bx_test::stress {
namespace {

constexpr auto churn_time = std::chrono::milliseconds(1500);
constexpr int checker_count = 3;
constexpr uintptr_t first_client = 100, client_count = 6;

// The two identities the service hands out in turn, and a topic of each
// server that "alice" may read and subscribe to only while it is this
// broker's.
const char* const identities[2] = {"0a1b2c3d", "0e0f1a2b"};
const char* const server_topics[2] = {"brixalert/0a1b2c3d/logs/public/x", "brixalert/0e0f1a2b/logs/public/x"};
const bx::access_kind kinds[2] = {bx::access_kind::read, bx::access_kind::subscribe};

// Answers a check should give under the identity `in_force`.
bool allowed_under(const char* in_force, int topic) { return std::strcmp(in_force, identities[topic]) == 0; }

class IdentityChurn : public ::testing::TestWithParam<bx::identity_upkeep> {
protected:
    void SetUp() override {
        service_.on_request([this](const auth_request& request) {
            if (request.path == "/internal/server_id") {
                // Each fetch gets the other identity than the one before.
                const int next = served_.fetch_add(1) % 2;
                return http_reply(200, std::string("{\"server_id\":\"") + identities[next] + "\"}");
            }
            if (string_member(request.body, "username") == "alice") {
                return http_reply(200, "{\"features\":\"\",\"topic_id\":\"A1\"}");
            }
            return http_reply(401, "{}");
        });
        ASSERT_TRUE(service_.start());
        reset_fake_broker();
        baseline_ = live_blocks();
        path_ = scratch_path("identity_churn_snapshot.txt");
        ASSERT_TRUE(write_snapshot(path_, "F alice logs.public.*\n", 1700000000));
        ASSERT_EQ(init_plugin({{"auth_port", std::to_string(service_.port())},
                               {"snapshot_path", path_},
                               {"server_id", identities[0]}}),
                  0);
    }
    void TearDown() override {
        cleanup_plugin();
        EXPECT_EQ(live_blocks(), baseline_) << "blocks left after cleanup";
        service_.stop();
        std::remove(path_.c_str());
    }

    // One check as the module under test makes it.
    static bool check(struct mosquitto* client, bx::access_kind kind, const char* topic) {
        return bx::access_check(kind, client, topic, bx::report_client(client), GetParam());
    }

    // Moves the identity on once: past the refresh interval, then, where
    // the tick keeps it, ticks until its fetch has ended; where the checks
    // keep it, the next check fetches.
    static void churn_once(test_clock& clock) {
        clock.advance_tick(300001);
        if (GetParam() != bx::identity_upkeep::fetched_elsewhere) return;
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        do {
            bx::run_tick(bx::g_plugin.ticked, bx::system_tick_ms(), nullptr, nullptr);
        } while (bx::g_plugin.ticked.identity_running && std::chrono::steady_clock::now() < give_up);
    }

    // Every client asks every access twice (the second answer may come
    // from its cache) and gets what `in_force` gives.
    static void expect_every_answer_under(const std::vector<struct mosquitto*>& clients, const char* in_force,
                                          const char* when) {
        for (struct mosquitto* client : clients) {
            for (int topic = 0; topic < 2; ++topic) {
                for (bx::access_kind kind : kinds) {
                    for (int round = 0; round < 2; ++round) {
                        EXPECT_EQ(check(client, kind, server_topics[topic]), allowed_under(in_force, topic))
                            << when << ": " << server_topics[topic] << " under " << in_force << ", kind "
                            << static_cast<int>(kind) << ", round " << round;
                    }
                }
            }
        }
    }

    auth_fixture service_;
    std::atomic<int> served_{0};
    std::string path_;
    long baseline_ = 0;
};

TEST_P(IdentityChurn, ChecksAnswerAsTheIdentityInForceAndNeverFromAnOldOne) {
    test_clock clock(1000000, 1700000100);
    std::vector<struct mosquitto*> clients;
    for (uintptr_t n = first_client; n < first_client + client_count; ++n) {
        clients.push_back(handle(n));
        ASSERT_EQ(log_in(clients.back(), "alice"), 0);
    }

    // The first refresh is due at once (the fetch tick starts at 0) and
    // brings the first identity again; the change after it, checked alone,
    // must replace the answers cached under the first by the second's.
    churn_once(clock);
    check(clients[0], kinds[0], server_topics[0]);
    const uint64_t first_generation = bx::server_id_generation(bx::g_plugin.identity);
    expect_every_answer_under(clients, identities[0], "before the change");
    churn_once(clock);
    expect_every_answer_under(clients, identities[1], "after the change");

    std::atomic<bool> stop{false};
    std::atomic<int> compared{0}, overtaken{0}, wrong{0}, relogins{0};
    std::mutex first_mutex;
    std::string first_wrong;
    std::thread changer([&] {
        while (!stop.load()) {
            churn_once(clock);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    std::vector<std::thread> checkers;
    for (int t = 0; t < checker_count; ++t) {
        checkers.emplace_back([&, t] {
            std::minstd_rand random(static_cast<unsigned>(t + 7));
            while (!stop.load()) {
                struct mosquitto* client = clients[random() % clients.size()];
                if (random() % 50 == 0) {
                    // A new session generation: its cache starts empty.
                    if (log_in(client, "alice") == 0) relogins.fetch_add(1);
                    continue;
                }
                const int topic = static_cast<int>(random() % 2);
                const bx::access_kind kind = kinds[random() % 2];
                char before[32];
                const uint64_t generation =
                    bx::copy_server_id(bx::g_plugin.identity, bx::g_plugin.server_id_lock, before);
                const bool allowed = check(client, kind, server_topics[topic]);
                if (bx::server_id_generation(bx::g_plugin.identity) != generation) {
                    overtaken.fetch_add(1);
                    continue;
                }
                compared.fetch_add(1);
                if (allowed != allowed_under(before, topic) && wrong.fetch_add(1) == 0) {
                    std::lock_guard<std::mutex> hold(first_mutex);
                    first_wrong = std::string(server_topics[topic]) + " under " + before;
                }
            }
        });
    }
    std::this_thread::sleep_for(churn_time);
    stop.store(true);
    changer.join();
    for (std::thread& checker : checkers) checker.join();

    const int changes = static_cast<int>(bx::server_id_generation(bx::g_plugin.identity) - first_generation);
    RecordProperty("identity_changes", changes);
    RecordProperty("compared", compared.load());
    RecordProperty("overtaken", overtaken.load());
    RecordProperty("relogins", relogins.load());
    EXPECT_EQ(wrong.load(), 0) << "first: " << first_wrong;
    EXPECT_GT(changes, 10) << "the identity changed often enough to matter";
    EXPECT_GT(compared.load(), 100) << "enough checks ran while the identity stood still";

    // Settled, with the answers cached during the churn in place (where
    // the checks keep the identity, a first check runs the refresh the last
    // clock move made due): every client answers as the identity now in
    // force gives.
    check(clients[0], kinds[0], server_topics[0]);
    char in_force[32];
    bx::copy_server_id(bx::g_plugin.identity, bx::g_plugin.server_id_lock, in_force);
    expect_every_answer_under(clients, in_force, "settled");
}

INSTANTIATE_TEST_SUITE_P(BothUpkeeps, IdentityChurn,
                         ::testing::Values(bx::identity_upkeep::fetch_in_check,
                                           bx::identity_upkeep::fetched_elsewhere),
                         [](const ::testing::TestParamInfo<bx::identity_upkeep>& info) {
                             return std::string(info.param == bx::identity_upkeep::fetch_in_check
                                                    ? "FetchedByTheCheck"
                                                    : "FetchedByTheTick");
                         });

}  // namespace
}  // namespace bx_test::stress
