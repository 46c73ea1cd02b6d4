// An executable that exports none of the broker's functions: their fields
// stay null, init still succeeds, and logins and checks work as before,
// with the session found by the client handle alone.
#include <gtest/gtest.h>

#include "plugin/broker_api.h"

#include "plugin/plugin_state.h"
#include "support/auth_fixture.h"
#include "support/plugin_harness.h"

namespace {

// The options name no auth port. Init must still return 0 with no broker functions exported, and
// each of the four broker-function fields must stay null.
TEST(InitWithoutBrokerTest, BrokerFunctionsStayNull) {
    ASSERT_EQ(bx_test::init_plugin({{"server_id", "0a1b2c3d"},
                                    {"snapshot_path", "/nonexistent/bx_snapshot.txt"}}),
              0);
    EXPECT_EQ(bx::g_plugin.kick_client_fn, nullptr);
    EXPECT_EQ(bx::g_plugin.client_address_fn, nullptr);
    EXPECT_EQ(bx::g_plugin.client_id_fn, nullptr);
    EXPECT_EQ(bx::g_plugin.client_username_fn, nullptr);
    bx_test::cleanup_plugin();
}

TEST(InitWithoutBrokerTest, SessionsWorkWithoutTheClientFunctions) {
    bx_test::auth_fixture service;
    ASSERT_TRUE(service.start());
    // The fake service accepts any login and hands back topic id T1, which the two access checks
    // below depend on.
    service.answer("/internal/auth", bx_test::http_reply(200, R"({"topic_id":"T1"})"));
    ASSERT_EQ(bx_test::init_plugin({{"server_id", "0a1b2c3d"},
                                    {"auth_port", std::to_string(service.port())},
                                    {"snapshot_path", "/nonexistent/bx_snapshot.txt"}}),
              0);
    int storage = 0;
    // The handle points at a local int that the test never reads through. Since there is no
    // client-id function, only this address can tie the later checks to the login's session.
    auto* client = reinterpret_cast<mosquitto*>(&storage);
    EXPECT_EQ(mosquitto_auth_unpwd_check(nullptr, client, "alice", "pw"), 0);
    // With no client_address_fn, the address sent to the service is the empty string.
    EXPECT_EQ(service.last_request().body, R"({"username":"alice","password":"pw","address":""})");
    mosquitto_acl_msg message{};
    message.topic = "brixalert/0a1b2c3d/actions/T1/response";
    // Access 2 on the client's own topic id T1 returns 0, while T2 returns 12. That shows the
    // session made at login was found again from the handle alone.
    EXPECT_EQ(mosquitto_auth_acl_check(nullptr, 2, client, &message), 0);
    message.topic = "brixalert/0a1b2c3d/actions/T2/response";
    EXPECT_EQ(mosquitto_auth_acl_check(nullptr, 2, client, &message), 12);
    bx_test::cleanup_plugin();
    service.stop();
}

}  // namespace
