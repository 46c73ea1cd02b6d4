// The server identity through the real broker while the auth service does
// not know it: every topic naming a server level is refused rather than
// read as one without, the service is asked only as the back-off allows,
// and once it answers, the identity it gives applies.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "e2e/plugin_world.h"
#include "support/mqtt_client.h"

namespace {

using bx_test::mqtt_client;
using namespace std::chrono_literals;

TEST(UnknownServerIdentity, TopicsNamingAServerAreRefusedUntilTheIdentityIsKnown) {
    bx_e2e::plugin_world world;
    world.add_user("alice", "alice-pw", R"({"features":"feed.private","topic_id":"alice-01"})");
    world.set_served_server_id("");
    std::string error;
    // No server_id option: the identity is the service's to give.
    ASSERT_TRUE(world.start("TS 1\nF alice logs.public.* states.line1.*\n", {}, &error)) << error;
    const auto started = std::chrono::steady_clock::now();

    mqtt_client alice("identity-alice", bx_test::mqtt_v5);
    ASSERT_EQ(alice.connect(world.port(), "alice", "alice-pw"), 0) << world.broker().log();
    struct subscribe_case {
        const char* filter;
        bool granted;
    };
    const subscribe_case unknown[] = {
        {"brixalert/0a1b2c3d/actions/bob-01/response", false},
        {"brixalert/0a1b2c3d/logs/private/x", false},
        {"brixalert/0a1b2c3e/heartbeat", false},
        {"brixalert/+/logs/public/x", false},
        {"brixview/0a1b2c3d/states/line2/a", false},
        {"brixview/0a1b2c3d/feed/private/x", false},
        {"brixalert/heartbeat", true},
        {"brixalert/logs/public/x", true},
        {"brixview/states/line1/a", true},
    };
    for (const auto& c : unknown) {
        EXPECT_EQ(alice.subscribe(c.filter), c.granted ? 0 : bx_test::reason_not_authorized) << c.filter;
    }
    if (std::chrono::steady_clock::now() - started < 1500ms) {
        EXPECT_EQ(world.service().count("/internal/server_id"), 1) << "init's attempt only, not one per check";
    }

    // The next attempt comes with the first check after the back-off's wait
    // (2000 ms after init's attempt, longer after each further failure).
    world.set_served_server_id(bx_e2e::server_id);
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    int granted = -1;
    while (granted != 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(250ms);
        granted = alice.subscribe("brixalert/0a1b2c3d/heartbeat");
    }
    EXPECT_EQ(granted, 0) << "the identity a check learnt applies";
    EXPECT_EQ(alice.subscribe("brixalert/0a1b2c3e/heartbeat"), bx_test::reason_not_authorized);
    EXPECT_EQ(alice.subscribe("brixview/0a1b2c3d/states/line1/a"), 0);
    EXPECT_EQ(alice.subscribe("brixview/0a1b2c3d/states/line2/a"), bx_test::reason_not_authorized);
}

// A client let in while the identity is still on its way at start-up must
// not find its server's topics refused: the blocking module learns the
// identity before the broker serves anyone, the module answering logins
// later holds finished logins until the identity's first attempt ends.
TEST(UnknownServerIdentity, ClientLetInAtStartUpHasItsServerTopicsOnceTheIdentityArrives) {
    bx_e2e::plugin_world world;
    world.add_user("alice", "alice-pw", R"({"features":"","topic_id":"alice-01"})");
    world.set_identity_delay(600);
    std::string error;
    ASSERT_TRUE(world.start("TS 1\n", {}, &error)) << error;

    mqtt_client alice("startup-alice", bx_test::mqtt_v5);
    ASSERT_EQ(alice.connect(world.port(), "alice", "alice-pw"), 0) << world.broker().log();
    const int reason = alice.publish("brixalert/0a1b2c3d/actions/alice-01/response", "payload", 1);
    ASSERT_GE(reason, 0) << "no PUBACK";
    EXPECT_LT(reason, 0x80) << "the publish was refused";
    EXPECT_EQ(alice.subscribe("brixalert/0a1b2c3d/heartbeat"), 0);
    EXPECT_EQ(alice.subscribe("brixalert/0a1b2c3e/heartbeat"), bx_test::reason_not_authorized);
}

}  // namespace
