// The metrics in the real broker: a subscriber on a second listener that
// loads no plugin (per_listener_settings) reads every published topic
// after a scripted run, and each figure equals what the run caused; with
// the option at 0 nothing is published.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "e2e/plugin_world.h"
#include "metrics/metric_publisher.h"
#include "support/mqtt_client.h"

namespace {

using bx_test::mqtt_client;
using namespace std::chrono_literals;

const char* const snapshot_before = R"(TS 1
F alice logs.public.* actions.public
X alice logs.public.internal
F ops *
K alice key-alice
K ops key-ops-1
f this line is ignored
)";

const char* const snapshot_after = R"(TS 2
F alice logs.public.* actions.public
X alice logs.public.internal
F ops *
K alice key-alice
K ops key-ops-2
f this line is ignored
)";

bool answered_later_module() {
    const std::string path = bx_test::plugin_under_test(BX_PLUGIN_PATH);
    return std::filesystem::path(path).filename().string().find("mosquitto_bx_auth_v5") != std::string::npos;
}

// The configuration of a broker with a monitoring listener, as the README
// gives it: the plugin serves the first listener only, the second takes
// anonymous clients that its ACL file lets read $SYS and nothing else.
struct monitored_config {
    monitored_config() {
        std::ofstream(acl_path, std::ios::trunc) << "topic read $SYS/#\n";
        chmod(acl_path.c_str(), 0600);
    }
    ~monitored_config() { std::remove(acl_path.c_str()); }
    int monitor_port = bx_test::free_loopback_port();
    std::string acl_path = ::testing::TempDir() + "bx_monitor_" + std::to_string(monitor_port) + ".acl";
    std::vector<std::string> leading{"per_listener_settings true"};
    std::vector<std::string> extra{"listener " + std::to_string(monitor_port) + " 127.0.0.1",
                                   "allow_anonymous true", "acl_file " + acl_path};
};

// Every figure retained under the root now, read by a fresh subscriber on
// the monitoring listener: waits until every name arrived, or 3 s.
std::map<std::string, std::string> read_figures(int port) {
    size_t count = 0;
    bx::metric_names(&count);
    mqtt_client monitor("bx-monitor", bx_test::mqtt_v5);
    std::map<std::string, std::string> figures;
    if (monitor.connect(port, nullptr, nullptr) != 0) return figures;
    EXPECT_EQ(monitor.subscribe("$SYS/broker/bx_auth/#"), 0);
    const std::string root = bx::metrics_topic_root;
    const auto deadline = std::chrono::steady_clock::now() + 3s;
    while (std::chrono::steady_clock::now() < deadline) {
        figures.clear();
        for (const auto& message : monitor.messages()) {
            figures[message.topic.substr(root.size())] = message.payload;
        }
        if (figures.size() >= count) break;
        std::this_thread::sleep_for(20ms);
    }
    monitor.disconnect();
    return figures;
}

TEST(MetricsOnSys, EveryFigureEqualsWhatTheRunCaused) {
    const bool later = answered_later_module();
    bx_e2e::plugin_world world;
    world.add_user("alice", "alice-pw", R"({"features":"feed.private","topic_id":"alice-01"})");
    world.add_user("ops", "ops-pw", R"({"features":"*","topic_id":"ops-01"})");
    world.set_login_reply("garbled", bx_test::raw_reply("hello\r\n\r\n"));
    // The first attempt to learn the identity fails.
    world.set_served_server_id("");
    monitored_config config;
    std::string error;
    ASSERT_TRUE(world.start(snapshot_before, {{"metrics_interval", "1"}}, &error, config.extra, config.leading))
        << error;
    std::map<std::string, uint64_t> expected;

    const auto fetch_deadline = std::chrono::steady_clock::now() + 5s;
    while (world.service().count("/internal/server_id") < 1 && std::chrono::steady_clock::now() < fetch_deadline) {
        std::this_thread::sleep_for(10ms);
    }
    std::this_thread::sleep_for(300ms);
    world.set_served_server_id(bx_e2e::server_id);
    expected["identity/failed_fetches"] = 1;

    // Logins: two accepted, three refused for three causes.
    mqtt_client alice("alice-c", bx_test::mqtt_v5);
    ASSERT_EQ(alice.connect(world.port(), "alice", "alice-pw"), 0) << world.broker().log();
    mqtt_client ops("ops-c", bx_test::mqtt_v5);
    ASSERT_EQ(ops.connect(world.port(), "ops", "ops-pw"), 0);
    expected["logins/accepted"] = 2;
    {
        mqtt_client mallory("mallory-c", bx_test::mqtt_v5);
        EXPECT_NE(mallory.connect(world.port(), "alice", "wrong"), 0);
        expected["logins/refused/service_status"] = 1;
        mqtt_client garbled("garbled-c", bx_test::mqtt_v5);
        EXPECT_NE(garbled.connect(world.port(), "garbled", "pw"), 0);
        expected["logins/refused/not_http"] = 1;
        mqtt_client nopass("nopass-c", bx_test::mqtt_v5);
        EXPECT_NE(nopass.connect(world.port(), "bob", nullptr), 0);
        expected["logins/refused/no_password"] = 1;
    }

    // The retry 2 s after the failed fetch learns the identity: from a
    // check in the version 4 module, from the tick in the version 5 one.
    std::this_thread::sleep_for(2500ms);
    EXPECT_EQ(alice.subscribe("brixalert/0a1b2c3d/heartbeat"), 0) << world.broker().log();
    EXPECT_EQ(ops.subscribe("brixalert/0a1b2c3d/actions/+/response"), 0);
    EXPECT_EQ(alice.subscribe("brixalert/0a1b2c3d/#"), 0);
    EXPECT_EQ(alice.subscribe("brixalert/0a1b2c3d/logs/private/x"), bx_test::reason_not_authorized);
    expected["checks/subscribe/allowed"] = 3;
    expected["checks/subscribe/denied"] = 1;

    // alice answers her own action, which ops reads and alice, through
    // her wide subscription, may not; then she tries to answer ops's.
    EXPECT_EQ(alice.publish("brixalert/0a1b2c3d/actions/alice-01/response", "done", 1), 0);
    EXPECT_TRUE(ops.wait_for_message("brixalert/0a1b2c3d/actions/alice-01/response", "done"));
    EXPECT_EQ(alice.publish("brixalert/0a1b2c3d/actions/ops-01/response", "forged", 1),
              bx_test::reason_not_authorized);
    expected["checks/write/allowed"] = 1;
    expected["checks/write/denied"] = 1;
    expected["checks/read/allowed"] = 1;
    expected["checks/read/denied"] = 1;

    // A new key for ops: the reload revokes ops's session and asks the
    // broker to disconnect ops. The version 4 module looks at the file
    // during a check.
    world.write_snapshot(snapshot_after);
    std::this_thread::sleep_for(2200ms);
    EXPECT_EQ(alice.subscribe("brixalert/0a1b2c3d/logs/public/y"), 0);
    expected["checks/subscribe/allowed"] += 1;
    EXPECT_TRUE(ops.wait_for_disconnect(5s));
    expected["revocations/users"] = 1;
    expected["revocations/sessions_dropped"] = 1;
    expected["revocations/disconnects_asked"] = 1;
    expected["snapshot/loads"] = 2;

    // Figures of the run are published at the next turn: from the tick,
    // or from the first check after it is due (which counts after it).
    std::this_thread::sleep_for(1200ms);
    if (!later) EXPECT_EQ(alice.publish("brixalert/0a1b2c3d/actions/alice-01/response", "again", 1), 0);
    std::this_thread::sleep_for(300ms);

    expected["checks/cached"] = 0;
    expected["logins/in_flight"] = 0;
    expected["logins/waiting"] = 0;
    expected["sessions/now"] = 1;
    expected["sessions/evicted"] = 0;
    expected["snapshot/failed_loads"] = 0;
    expected["snapshot/last_error"] = 0;
    expected["snapshot/records/F"] = 2;
    expected["snapshot/records/X"] = 1;
    expected["snapshot/records/R"] = 0;
    expected["snapshot/records/S"] = 0;
    expected["snapshot/records/K"] = 2;
    expected["snapshot/lines_ignored"] = 1;
    expected["snapshot/ts_mark"] = 1;
    // The harness dates each snapshot ahead of the clock.
    expected["snapshot/mtime_age_s"] = 0;
    expected["identity/known"] = 1;
    expected["log/lines_held_back"] = 0;

    const std::map<std::string, std::string> figures = read_figures(config.monitor_port);
    size_t count = 0;
    const bx::metric_name* names = bx::metric_names(&count);
    for (size_t i = 0; i < count; ++i) {
        const std::string name = names[i].name;
        auto found = figures.find(name);
        if (found == figures.end()) {
            ADD_FAILURE() << "not published: " << name;
            continue;
        }
        const std::string& text = found->second;
        EXPECT_FALSE(text.empty()) << name;
        EXPECT_EQ(text.find_first_not_of("0123456789."), std::string::npos) << name << ": " << text;
        if (name.rfind("logins/answer_ms/", 0) == 0) {
            EXPECT_LE(std::stoull(text), 6000u) << name;
        } else if (name == "snapshot/last_load_ms") {
            EXPECT_GT(std::stod(text), 0.0) << name;
        } else if (name == "snapshot/poll_age_s") {
            EXPECT_LE(std::stoull(text), 3u) << name;
        } else {
            // Every other cause of refusal, and every counter the run did
            // not touch, stays at 0.
            const uint64_t value = expected.count(name) != 0 ? expected[name] : 0;
            EXPECT_EQ(text, std::to_string(value)) << name << "\n" << world.broker().log();
        }
    }
    EXPECT_EQ(figures.size(), count);
}

TEST(MetricsOnSys, NothingIsPublishedWithTheOptionAtZero) {
    bx_e2e::plugin_world world;
    world.add_user("alice", "alice-pw", R"({"features":"feed.private","topic_id":"alice-01"})");
    monitored_config config;
    std::string error;
    ASSERT_TRUE(world.start(snapshot_before, {{"metrics_interval", "0"}}, &error, config.extra, config.leading))
        << error;
    mqtt_client alice("alice-c", bx_test::mqtt_v5);
    ASSERT_EQ(alice.connect(world.port(), "alice", "alice-pw"), 0) << world.broker().log();
    for (int i = 0; i < 5; ++i) {
        std::this_thread::sleep_for(500ms);
        EXPECT_EQ(alice.subscribe("brixalert/0a1b2c3d/heartbeat"), 0);
    }
    mqtt_client monitor("bx-monitor", bx_test::mqtt_v5);
    ASSERT_EQ(monitor.connect(config.monitor_port, nullptr, nullptr), 0);
    EXPECT_EQ(monitor.subscribe("$SYS/broker/bx_auth/#"), 0);
    std::this_thread::sleep_for(1500ms);
    EXPECT_TRUE(monitor.messages().empty());
    // The listener reads the broker's own figures, and writes nowhere: a
    // monitoring client cannot reach the plugin's clients.
    EXPECT_EQ(monitor.subscribe("$SYS/broker/version"), 0);
    const auto deadline = std::chrono::steady_clock::now() + 3s;
    while (monitor.messages().empty() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_FALSE(monitor.messages().empty()) << "the monitoring listener reads nothing";
    EXPECT_EQ(alice.subscribe("brixalert/0a1b2c3d/heartbeat"), 0);
    EXPECT_NE(monitor.publish("brixalert/0a1b2c3d/heartbeat", "forged", 1), 0);
    std::this_thread::sleep_for(300ms);
    for (const auto& message : alice.messages()) EXPECT_NE(message.payload, "forged");
}

}  // namespace
