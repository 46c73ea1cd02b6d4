// The module whose logins are answered later, inside a broker that can
// complete them (2.1): logins answered late complete either way, a login
// held by the service holds nothing else up, a client that leaves while its
// login is under way leaves nothing another client could use, and a revoked
// subscriber of an idle broker is disconnected from the tick, and a large
// reload in a broker with no traffic finishes. And in a broker that cannot
// complete logins later, the module refuses to load.
// The cases that need the module loaded run when it is the plugin under test.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "e2e/plugin_world.h"
#include "support/mqtt_client.h"

namespace {

using bx_test::mqtt_client;
using namespace std::chrono_literals;

const char* const snapshot = R"(TS 1
F alice logs.public.* actions.public
F ops *
K alice key-alice-1
K ops key-ops
)";

bool answered_later_module(const std::string& path) {
    return std::filesystem::path(path).filename().string().find("mosquitto_bx_auth_v5") != std::string::npos;
}

// Waits up to 10 s for `done`.
bool eventually(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
        if (done()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

class AnsweredLater : public ::testing::Test {
protected:
    void SetUp() override {
        if (!answered_later_module(bx_test::plugin_under_test(BX_PLUGIN_PATH))) {
            GTEST_SKIP() << "the plugin under test is not the module whose logins are answered later";
        }
        world_.add_user("alice", "alice-pw", R"({"features":"","topic_id":"alice-01"})");
        world_.add_user("ops", "ops-pw", R"({"features":"*","topic_id":"ops-01"})");
        std::string error;
        ASSERT_TRUE(world_.start(snapshot, {{"server_id", bx_e2e::server_id}}, &error)) << error;
    }

    bx_e2e::plugin_world world_;
};

// Answers that come seconds later still decide the login, both ways; a
// service that never answers refuses it once the exchange's time is up.
TEST_F(AnsweredLater, LoginsAnsweredLateComplete) {
    struct late_case {
        const char* name;
        const char* password;
        int delay_ms;
        int connack;
    };
    const late_case cases[] = {
        {"accepted after 1500 ms", "alice-pw", 1500, 0},
        {"refused after 1500 ms", "wrong", 1500, bx_test::connack_not_authorized_v311},
        {"no answer within the exchange's time", "alice-pw", 8000, bx_test::connack_not_authorized_v311},
    };
    int n = 0;
    for (const late_case& c : cases) {
        world_.set_login_delay(c.delay_ms);
        mqtt_client client("late-" + std::to_string(n++), bx_test::mqtt_v311);
        EXPECT_EQ(client.connect(world_.port(), "alice", c.password), c.connack) << c.name << "\n"
                                                                               << world_.broker().log();
    }
}

// While the service holds a login's answer, the broker goes on delivering,
// and the login completes once the answer comes.
TEST_F(AnsweredLater, HeldLoginDoesNotHoldUpDeliveries) {
    mqtt_client ops("ops", bx_test::mqtt_v5);
    mqtt_client publisher("publisher", bx_test::mqtt_v5);
    ASSERT_EQ(ops.connect(world_.port(), "ops", "ops-pw"), 0) << world_.broker().log();
    ASSERT_EQ(publisher.connect(world_.port(), "alice", "alice-pw"), 0) << world_.broker().log();
    const std::string topic = "brixalert/0a1b2c3d/actions/alice-01/response";
    ASSERT_EQ(ops.subscribe("brixalert/0a1b2c3d/actions/+/response"), 0);

    world_.close_gate();
    auto held_login = std::async(std::launch::async, [this] {
        mqtt_client held("held", bx_test::mqtt_v5);
        return held.connect(world_.port(), "alice", "alice-pw");
    });
    ASSERT_TRUE(eventually([&] { return world_.held_at_gate() == 1; }));
    EXPECT_EQ(publisher.publish(topic, "while a login is held", 1), 0);
    EXPECT_TRUE(ops.wait_for_message(topic, "while a login is held")) << world_.broker().log();
    EXPECT_EQ(world_.held_at_gate(), 1);
    world_.open_gate();
    EXPECT_EQ(held_login.get(), 0) << world_.broker().log();
}

// A client that leaves while the service holds its login: the broker
// starts no second login for the same client id while the first waits, so a
// new login of that id means the first client is gone, and the first
// login's answer, however late it comes, must not let the newcomer in.
TEST_F(AnsweredLater, ClientLeavingMidLoginLeavesNothingBehind) {
    world_.close_gate();
    const int gone = bx_test::send_raw_connect(world_.port(), "shared-id", "alice", "alice-pw");
    ASSERT_GE(gone, 0);
    ASSERT_TRUE(eventually([&] { return world_.held_at_gate() == 1; }));
    close(gone);
    std::this_thread::sleep_for(200ms);

    auto newcomer = std::async(std::launch::async, [this] {
        mqtt_client intruder("shared-id", bx_test::mqtt_v311);
        return intruder.connect(world_.port(), "alice", "wrong");
    });
    ASSERT_TRUE(eventually([&] { return world_.held_at_gate() == 2; }));
    world_.open_gate();
    EXPECT_EQ(newcomer.get(), bx_test::connack_not_authorized_v311) << world_.broker().log();

    // The broker is unharmed: the id logs in with its own credentials.
    mqtt_client honest("shared-id", bx_test::mqtt_v311);
    EXPECT_EQ(honest.connect(world_.port(), "alice", "alice-pw"), 0) << world_.broker().log();
    EXPECT_EQ(honest.subscribe("brixalert/0a1b2c3d/logs/public/x"), 0);
}

// Nobody publishes and nobody subscribes: only the tick can notice the
// rewritten snapshot, and it disconnects the revoked user within 3 s.
TEST_F(AnsweredLater, RevokedIdleSubscriberIsDisconnectedWithinThreeSeconds) {
    mqtt_client alice("idle-alice", bx_test::mqtt_v5);
    ASSERT_EQ(alice.connect(world_.port(), "alice", "alice-pw"), 0) << world_.broker().log();
    ASSERT_EQ(alice.subscribe("brixalert/0a1b2c3d/logs/public/x"), 0);
    std::this_thread::sleep_for(2500ms);  // past the first poll, so the next one sees the change
    std::string changed = snapshot;
    changed.replace(changed.find("key-alice-1"), 11, "key-alice-2");
    world_.write_snapshot(changed);
    EXPECT_TRUE(alice.wait_for_disconnect(3s)) << world_.broker().log();
}

// A reload of a large snapshot in a broker no client talks to: its steps
// come from the ticks alone, one a pass of the broker's loop, so the loop
// must not sleep between them until some later event of its own (seconds).
TEST(AnsweredLaterModule, LargeReloadFinishesInABrokerWithNoTraffic) {
    if (!answered_later_module(bx_test::plugin_under_test(BX_PLUGIN_PATH))) {
        GTEST_SKIP() << "the plugin under test is not the module whose logins are answered later";
    }
    bx_e2e::plugin_world world;
    std::string error;
    ASSERT_TRUE(world.start(snapshot, {{"server_id", bx_e2e::server_id}, {"log", "all"}}, &error)) << error;
    std::string large = snapshot;
    for (int i = 0; i < 300000; ++i) {
        large += "F filler" + std::to_string(i) + " logs.public.* states.line" + std::to_string(i) + "\n";
    }
    world.write_snapshot(large);
    // The poll comes within 2 s; the load itself takes well under a second.
    EXPECT_TRUE(eventually([&] { return world.broker().log().find("loaded: 300002 F") != std::string::npos; }))
        << world.broker().log();
    const std::string log = world.broker().log();
    const size_t load = log.find("loaded: 300002 F");
    const std::string load_line = load == std::string::npos ? "" : log.substr(load, log.find('\n', load) - load);
    EXPECT_NE(load_line.find(" steps, the longest "), std::string::npos) << "the load ran in steps: " << load_line;
}

// A client that leaves while its login is under way is freed by the broker
// at once, and the broker tells the plugin nothing of it (no disconnect
// event comes for a client whose login waits). The login's answer, when it
// comes, must then be completed by the client id alone, never by reading the
// freed client. The broker runs with freed memory overwritten, so any such
// read ends it; the leavers' logins end both ways, with their lines, and
// the accepted ones are told apart from a login that let its client in.
TEST(AnsweredLaterModule, AnswersForClientsThatLeftNeverReadTheFreedClient) {
    if (!answered_later_module(bx_test::plugin_under_test(BX_PLUGIN_PATH))) {
        GTEST_SKIP() << "the plugin under test is not the module whose logins are answered later";
    }
    bx_e2e::plugin_world world;
    world.add_user("alice", "alice-pw", R"({"features":"","topic_id":"alice-01"})");
    world.add_user("ops", "ops-pw", R"({"features":"*","topic_id":"ops-01"})");
    world.close_gate();
    // glibc overwrites what it frees, and keeps no freed blocks aside
    // (those it would not overwrite).
    setenv("MALLOC_PERTURB_", "165", 1);
    setenv("GLIBC_TUNABLES", "glibc.malloc.tcache_count=0", 1);
    std::string error;
    const bool started = world.start(snapshot, {{"server_id", bx_e2e::server_id}, {"log", "all"}}, &error);
    unsetenv("MALLOC_PERTURB_");
    unsetenv("GLIBC_TUNABLES");
    ASSERT_TRUE(started) << error;

    constexpr int leavers = 6;
    std::vector<int> sockets;
    for (int i = 0; i < leavers; ++i) {
        const int fd = bx_test::send_raw_connect(world.port(), "leaver-" + std::to_string(i), "alice",
                                                 i % 2 == 0 ? "alice-pw" : "wrong");
        ASSERT_GE(fd, 0);
        sockets.push_back(fd);
    }
    ASSERT_TRUE(eventually([&] { return world.held_at_gate() == leavers; })) << world.broker().log();
    for (int fd : sockets) close(fd);
    std::this_thread::sleep_for(300ms);  // the broker frees the clients on its next pass
    world.open_gate();
    std::this_thread::sleep_for(500ms);

    mqtt_client ops("ops-after-leavers", bx_test::mqtt_v311);
    EXPECT_EQ(ops.connect(world.port(), "ops", "ops-pw"), 0) << world.broker().log();
    EXPECT_EQ(ops.subscribe("brixalert/0a1b2c3d/logs/public/x"), 0) << world.broker().log();
    // The lines name the client as it was when it asked.
    const std::string log = world.broker().log();
    EXPECT_NE(log.find("login refused: user \"alice\", client \"leaver-1\", address \"127.0.0.1\": the auth "
                       "service answered 401"),
              std::string::npos)
        << log;
    // Accepted after its client left: the broker no longer waited, and the
    // line says so instead of "login accepted".
    EXPECT_NE(log.find("login too late: user \"alice\", client \"leaver-0\", address \"127.0.0.1\": the auth "
                       "service accepted it after the client had left; no session kept"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("login accepted: user \"alice\", client \"leaver-"), std::string::npos) << log;
    EXPECT_NE(log.find("login accepted: user \"ops\", client \"ops-after-leavers\""), std::string::npos) << log;
}

// Debian's broker (2.0) has no call to complete a login later: the module
// says so in one line of the broker's log and the broker does not start.
TEST(AnsweredLaterModule, RefusesToLoadInABrokerThatCannotCompleteLoginsLater) {
#if defined(BX_PLUGIN_V5_PATH)
    bx_test::broker_process broker;
    bx_test::broker_settings settings;
    settings.plugin_path = BX_PLUGIN_V5_PATH;
    settings.command = {bx_test::broker_executable()};
    settings.plugin_options = {{"snapshot_path", "/nonexistent/bx_snapshot.txt"}};
    std::string error;
    EXPECT_FALSE(broker.start(settings, &error));
    EXPECT_NE(error.find("mosquitto_bx_auth_v5: this broker cannot complete logins later (mosquitto 2.1 or "
                         "newer is needed); load mosquitto_bx_auth instead"),
              std::string::npos)
        << error;
#else
    GTEST_SKIP() << "the module was not built (no broker 2.1 headers)";
#endif
}

}  // namespace
