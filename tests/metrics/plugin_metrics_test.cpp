// The metrics through the version 4 entry points: nothing published with
// the option at 0 or before a turn is due; at a due turn every figure is
// published once, retained, to everyone, from a check or a login with no
// lock of the plugin held; and the figures equal what the test caused.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "acl/access_world.h"
#include "metrics/metric_publisher.h"
#include "plugin/plugin_state.h"
#include "support/fake_broker.h"
#include "support/test_clock.h"

namespace {

using namespace acl_test;

constexpr int refused = 11;  // the broker's MOSQ_ERR_AUTH

std::map<std::string, std::string> figures_published() {
    std::map<std::string, std::string> figures;
    const std::string root = "$SYS/broker/bx_auth/";
    for (const auto& message : bx_test::published_messages()) {
        EXPECT_EQ(message.topic.rfind(root, 0), 0u) << message.topic;
        EXPECT_TRUE(message.retain) << message.topic;
        EXPECT_EQ(message.qos, 0) << message.topic;
        EXPECT_TRUE(message.to_everyone) << message.topic;
        figures[message.topic.substr(root.size())] = message.payload;
    }
    return figures;
}

class PluginMetricsTest : public access_world {
protected:
    void SetUp() override {
        access_world::SetUp();
        bx_test::reset_fake_broker();
    }
    void TearDown() override {
        bx_test::reset_fake_broker();
        access_world::TearDown();
    }
};

TEST_F(PluginMetricsTest, NothingIsPublishedWithTheOptionAtZero) {
    bx_test::test_clock clock;
    add_account("alice", {});
    for (const char* interval : {"", "0"}) {
        start("F alice *\n", "0a1b2c3d", {}, interval[0] ? bx_test::option_pairs{{"metrics_interval", interval}}
                                                         : bx_test::option_pairs{});
        struct mosquitto* client = login(1, "alice");
        for (int step = 0; step < 5; ++step) {
            clock.advance_tick(100000);
            check_access(client, rd, "brixalert/0a1b2c3d/heartbeat");
            bx_test::broker_login(client_handle(2), "alice", "secret");
        }
        EXPECT_TRUE(bx_test::published_messages().empty()) << "metrics_interval '" << interval << "'";
        stop();
    }
}

TEST_F(PluginMetricsTest, ATurnPublishesEveryFigureOnceFromTheFirstCheckAfterItIsDue) {
    bx_test::test_clock clock;
    add_account("alice", {});
    start("F alice *\n", "0a1b2c3d", {}, {{"metrics_interval", "2"}});
    struct mosquitto* client = login(1, "alice");
    clock.advance_tick(1999);
    check_access(client, rd, "brixalert/0a1b2c3d/heartbeat");
    EXPECT_TRUE(bx_test::published_messages().empty()) << "published before the turn was due";
    clock.advance_tick(1);
    check_access(client, rd, "brixalert/0a1b2c3d/heartbeat");
    size_t count = 0;
    bx::metric_names(&count);
    EXPECT_EQ(bx_test::published_messages().size(), count);
    EXPECT_EQ(figures_published().size(), count);
    check_access(client, rd, "brixalert/0a1b2c3d/heartbeat");
    EXPECT_EQ(bx_test::published_messages().size(), count) << "one turn, one publication";
    // A login is the other place a turn is published from.
    clock.advance_tick(2000);
    bx_test::broker_login(client_handle(2), "alice", "secret");
    EXPECT_EQ(bx_test::published_messages().size(), 2 * count);
}

// Inside the broker's publish, another thread must be able to take every
// lock of the plugin at once: the publication holds none of them.
std::atomic<int> g_publishes{0};
std::atomic<int> g_publishes_under_a_lock{0};

void try_every_lock_from_another_thread() {
    g_publishes.fetch_add(1);
    std::atomic<bool> taken{false};
    std::thread other([&taken] {
        bx::lock_guard sessions(bx::g_plugin.sessions_lock);
        bx::lock_guard snapshot(bx::g_plugin.snapshot_lock);
        bx::lock_guard identity(bx::g_plugin.server_id_lock);
        bx::lock_guard log(bx::g_plugin.log.limiter.lock);
        taken = true;
    });
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (!taken && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (!taken) g_publishes_under_a_lock.fetch_add(1);
    // A lock this thread holds is left once the publish returns.
    other.detach();
}

TEST_F(PluginMetricsTest, PublishingHoldsNoLockOfThePlugin) {
    bx_test::test_clock clock;
    add_account("alice", {});
    start("F alice *\n", "0a1b2c3d", {}, {{"metrics_interval", "1"}, {"log", "all"}});
    struct mosquitto* client = login(1, "alice");
    bx_test::set_publish_hook(try_every_lock_from_another_thread);
    g_publishes = 0;
    g_publishes_under_a_lock = 0;
    clock.advance_tick(1000);
    check_access(client, wr, "brixalert/0a1b2c3d/heartbeat");
    clock.advance_tick(1000);
    bx_test::broker_login(client_handle(2), "alice", "secret");
    bx_test::set_publish_hook(nullptr);
    EXPECT_GT(g_publishes.load(), 0);
    EXPECT_EQ(g_publishes_under_a_lock.load(), 0);
    // Every helper thread ends before the plugin's locks are destroyed.
    bx::lock_guard sessions(bx::g_plugin.sessions_lock);
    bx::lock_guard snapshot(bx::g_plugin.snapshot_lock);
    bx::lock_guard identity(bx::g_plugin.server_id_lock);
    bx::lock_guard log(bx::g_plugin.log.limiter.lock);
}

// A scripted run: logins accepted and refused for several causes, checks
// of each kind allowed, denied and answered from the cache, a reload that
// revokes a user and ignores a line; then every figure it touched.
TEST_F(PluginMetricsTest, FiguresEqualWhatTheRunCaused) {
    bx_test::test_clock clock;
    add_account("alice", {});
    add_account("ops", {std::string("*"), "ops-01", "", ""});
    set_service_server_id("0a1b2c3d");
    start("F alice *\nF ops *\nK alice a1\nK ops o1\nTS 1\n", "0a1b2c3d", {}, {{"metrics_interval", "1"}});

    struct mosquitto* alice = login(1, "alice");
    struct mosquitto* ops = login(2, "ops");
    EXPECT_EQ(bx_test::broker_login(client_handle(3), "mallory", "secret"), refused);  // 401 from the service
    EXPECT_NE(bx_test::broker_login(client_handle(4), nullptr, "secret"), 0);
    EXPECT_NE(bx_test::broker_login(client_handle(5), "bob", nullptr), 0);

    EXPECT_EQ(check_access(alice, rd, "brixalert/0a1b2c3d/heartbeat"), allowed);
    EXPECT_EQ(check_access(alice, rd, "brixalert/0a1b2c3d/heartbeat"), allowed);  // from the cache
    EXPECT_EQ(check_access(alice, wr, "brixalert/0a1b2c3d/heartbeat"), denied);
    EXPECT_EQ(check_access(alice, sub, "elsewhere/topic"), denied);
    EXPECT_EQ(check_access(alice, sub, "brixalert/0a1b2c3d/heartbeat"), allowed);
    EXPECT_EQ(check_access(ops, rd, "elsewhere/topic"), denied);

    // ops's key changes: the reload revokes ops and ignores one line.
    rewrite_snapshot("F alice *\nF ops *\nK alice a1\nK ops o2\nTS 2\nf lower case\n", clock.calendar() + 1);
    clock.advance_tick(2000);
    clock.advance_calendar(2);
    check_access(alice, rd, "brixalert/0a1b2c3d/heartbeat");  // reloads and revokes; publishes the turn before
    bx_test::reset_fake_broker();
    clock.advance_tick(1000);
    check_access(alice, rd, "brixalert/0a1b2c3d/heartbeat");  // publishes

    const std::map<std::string, std::string> expected = {
        {"logins/accepted", "2"},
        {"logins/refused/service_status", "1"},
        {"logins/refused/no_username", "1"},
        {"logins/refused/no_password", "1"},
        {"logins/refused/unreachable", "0"},
        {"logins/in_flight", "0"},
        {"logins/waiting", "0"},
        {"checks/read/allowed", "3"},  // the last one is counted after its turn is published
        {"checks/read/denied", "1"},
        {"checks/write/allowed", "0"},
        {"checks/write/denied", "1"},
        {"checks/subscribe/allowed", "1"},
        {"checks/subscribe/denied", "1"},
        {"checks/cached", "1"},
        {"sessions/now", "1"},
        {"sessions/evicted", "0"},
        {"snapshot/loads", "2"},
        {"snapshot/failed_loads", "0"},
        {"snapshot/last_error", "0"},
        {"snapshot/records/F", "2"},
        {"snapshot/records/X", "0"},
        {"snapshot/records/K", "2"},
        {"snapshot/lines_ignored", "1"},
        {"snapshot/ts_mark", "1"},
        {"snapshot/mtime_age_s", "1"},
        {"snapshot/poll_age_s", "1"},
        {"revocations/users", "1"},
        {"revocations/sessions_dropped", "1"},
        {"revocations/disconnects_asked", "1"},
        {"identity/known", "1"},
        {"identity/failed_fetches", "0"},
        {"log/lines_held_back", "0"},
    };
    const std::map<std::string, std::string> published = figures_published();
    for (const auto& [name, value] : expected) {
        auto found = published.find(name);
        ASSERT_NE(found, published.end()) << name;
        EXPECT_EQ(found->second, value) << name;
    }
}

TEST_F(PluginMetricsTest, AnUnreadableSnapshotAndAnUnreachableService) {
    bx_test::test_clock clock;
    start("F alice *\n", std::nullopt, {}, {{"metrics_interval", "1"}, {"auth_port", "1"}});
    // The identity fetch at init went nowhere; so does this login.
    EXPECT_NE(bx_test::broker_login(client_handle(1), "alice", "secret"), 0);
    std::remove(snapshot_path_.c_str());
    clock.advance_tick(2000);
    check_access(client_handle(1), rd, "x");
    const std::map<std::string, std::string> figures = figures_published();
    EXPECT_EQ(figures.at("logins/refused/unreachable"), "1");
    EXPECT_EQ(figures.at("identity/known"), "0");
    EXPECT_NE(figures.at("identity/failed_fetches"), "0");
    EXPECT_EQ(figures.at("snapshot/loads"), "1");
    // The check's poll could not read the file's version: the last that
    // could was the login's, 3 s ago.
    bx_test::reset_fake_broker();
    clock.advance_tick(1000);
    check_access(client_handle(1), rd, "x");
    EXPECT_EQ(figures_published().at("snapshot/last_error"), "1");
    EXPECT_EQ(figures_published().at("snapshot/poll_age_s"), "3");
}

}  // namespace
