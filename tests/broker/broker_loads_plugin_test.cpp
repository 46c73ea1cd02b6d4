// The plugin inside a real broker (Debian's, or the one BX_BROKER names): the
// broker loads it, starts, answers a client's login through it, and shuts
// down cleanly.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include "support/broker_process.h"
#include "support/mqtt_client.h"

namespace {

using bx_test::broker_process;
using bx_test::mqtt_client;

class BrokerLoadsPlugin : public ::testing::Test {
protected:
    void SetUp() override {
        settings_.plugin_path = bx_test::plugin_under_test(BX_PLUGIN_PATH);
        // Nothing listens on the auth port, so every login is refused.
        settings_.plugin_options = {{"auth_host", "127.0.0.1"},
                                   {"auth_port", std::to_string(bx_test::free_loopback_port())},
                                   {"server_id", "0a1b2c3d"},
                                   {"snapshot_path", "/nonexistent/bx_snapshot.txt"}};
        std::string error;
        ASSERT_TRUE(broker_.start(settings_, &error)) << error;
    }

    bx_test::broker_settings settings_;
    broker_process broker_;
};

TEST_F(BrokerLoadsPlugin, StartsAnswersALoginAndStopsCleanly) {
    const std::string log = broker_.log();
    EXPECT_NE(log.find("Loading plugin: " + settings_.plugin_path), std::string::npos) << log;
    // The broker says how it will ask about logins: through the version 4
    // interface's check, or through the version 5 module's event.
    EXPECT_TRUE(log.find("Username/password checking enabled") != std::string::npos ||
                log.find("registered to receive 'basic-auth' events") != std::string::npos)
        << log;

    struct login_case {
        const char* name;
        const char* client_id;
        int protocol;
        int expected_connack;
    };
    const login_case cases[] = {
        {"MQTT 3.1.1", "probe-v311", bx_test::mqtt_v311, bx_test::connack_not_authorized_v311},
        {"MQTT 5", "probe-v5", bx_test::mqtt_v5, bx_test::reason_not_authorized},
    };
    for (const auto& c : cases) {
        mqtt_client client(c.client_id, c.protocol);
        EXPECT_EQ(client.connect(broker_.port(), "alice", "secret"), c.expected_connack)
            << c.name << "\n" << broker_.log();
    }

    const int status = broker_.stop();
    ASSERT_TRUE(WIFEXITED(status)) << "the broker did not exit by itself\n" << broker_.log();
    EXPECT_EQ(WEXITSTATUS(status), 0) << broker_.log();
    EXPECT_NE(broker_.log().find("terminating"), std::string::npos) << broker_.log();
}

}  // namespace
