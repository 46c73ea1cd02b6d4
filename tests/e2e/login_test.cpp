// Logins through the real broker: the CONNACK a client gets for what the
// auth service answers, over MQTT 3.1.1 and MQTT 5, and the request the
// service receives (credentials and the client's address).
#include <gtest/gtest.h>

#include <vector>

#include <memory>

#include "e2e/plugin_world.h"
#include "support/mqtt_client.h"

namespace {

using bx_test::mqtt_client;

// One plugin_world serves every test of the suite: it is built and started once in SetUpTestSuite
// and destroyed in TearDownTestSuite.
class Login : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        world_ = std::make_unique<bx_e2e::plugin_world>();
        world_->add_user("alice", "alice-pw", R"({"features":"","topic_id":"alice-01"})");
        world_->add_user("nopass", "", "{}");
        // The password holds a quote and a backslash, which the request body must carry escaped.
        world_->add_user("carol", R"(pa\"ss\\word)", "{}");
        // broken and created get answers with status 500 and 201; the login table expects both to
        // be refused.
        world_->add_user("broken", "broken-pw", R"({"error":"internal"})", 500);
        world_->add_user("created", "created-pw", "{}", 201);
        // SetUpTestSuite can't assert, so the outcome is kept in started_ and error_, and SetUp
        // fails each test with that error.
        started_ = world_->start("TS 1\nF alice *\n", {{"server_id", bx_e2e::server_id}}, &error_);
    }
    static void TearDownTestSuite() { world_.reset(); }
    void SetUp() override { ASSERT_TRUE(started_) << error_; }

    static std::unique_ptr<bx_e2e::plugin_world> world_;
    static bool started_;
    static std::string error_;
};

std::unique_ptr<bx_e2e::plugin_world> Login::world_;
bool Login::started_ = false;
std::string Login::error_;

TEST_F(Login, ConnackFollowsTheServiceAnswer) {
    struct login_case {
        const char* name;
        const char* username;
        const char* password;
        bool accepted;
    };
    const login_case cases[] = {
        {"right password", "alice", "alice-pw", true},
        {"wrong password", "alice", "alice-px", false},
        {"unknown user", "mallory", "alice-pw", false},
        {"no username", nullptr, nullptr, false},
        {"empty password (the broker passes none)", "nopass", "", false},
        {"service answers 500", "broken", "broken-pw", false},
        {"service answers 201", "created", "created-pw", false},
    };
    // Every login case runs under both protocols; a refusal has a different code in each version.
    const struct {
        const char* name;
        int version;
        int refused;
    } protocols[] = {{"MQTT 3.1.1", bx_test::mqtt_v311, bx_test::connack_not_authorized_v311},
                     {"MQTT 5", bx_test::mqtt_v5, bx_test::reason_not_authorized}};
    int client_number = 0;
    for (const auto& protocol : protocols) {
        for (const auto& c : cases) {
            // The running counter gives every connection its own client id, login-1 to login-14.
            mqtt_client client("login-" + std::to_string(++client_number), protocol.version);
            EXPECT_EQ(client.connect(world_->port(), c.username, c.password), c.accepted ? 0 : protocol.refused)
                << protocol.name << ", " << c.name << "\n"
                << world_->broker().log();
        }
    }
}

TEST_F(Login, ServiceReceivesCredentialsAndClientAddressAsJson) {
    // Earlier requests are cleared so only those from this login remain.
    world_->service().clear_requests();
    mqtt_client client("login-body", bx_test::mqtt_v5);
    ASSERT_EQ(client.connect(world_->port(), "carol", "pa\"ss\\word"), 0) << world_->broker().log();

    // Only the login's request: a module that fetches the identity from its
    // tick may ask for it meanwhile.
    std::vector<bx_test::auth_request> requests;
    for (const auto& request : world_->service().requests()) {
        if (request.path != "/internal/server_id") requests.push_back(request);
    }
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].path, "/internal/auth");
    EXPECT_NE(requests[0].raw.find("Content-Type: application/json\r\n"), std::string::npos) << requests[0].raw;
    // The quote and backslash arrive escaped, and the address is the loopback address the client
    // connected from.
    EXPECT_EQ(requests[0].body, R"({"username":"carol","password":"pa\"ss\\word","address":"127.0.0.1"})");
}

TEST_F(Login, NoRequestForALoginWithoutUsername) {
    world_->service().clear_requests();
    mqtt_client client("login-anonymous", bx_test::mqtt_v311);
    EXPECT_EQ(client.connect(world_->port(), nullptr, nullptr), bx_test::connack_not_authorized_v311);
    // An anonymous login must be refused without any request reaching the auth service.
    EXPECT_TRUE(world_->login_bodies().empty());
}

}  // namespace
