// Topic access through the real broker: the SUBACK codes for logged-in,
// plugin-key, scope-sid and publish-sid sessions (MQTT 3.1.1 and 5), the
// PUBACK reason code of a refused publish, a publish reaching a subscriber,
// a delivery the read check denies, and the server identity that the plugin
// fetched from the auth service guarding foreign server segments.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "e2e/plugin_world.h"
#include "support/mqtt_client.h"

namespace {

using bx_test::mqtt_client;

const char* const snapshot = R"(TS 1
F alice logs.public.* actions.public states.line1.*
X alice logs.public.internal
F carol
F ops *
F plugin_key_monitor logs.public.*
F relay1 relay.s1.logs.public.* relay.s1.states.line1.*
S plugin_key_monitor brixalert/+/heartbeat brixalert/+/logs/public/#
R 4 brixview/+/feed/news/+ feed.news.{1} public
K alice key-alice
K ops key-ops
)";

class Access : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        world_ = std::make_unique<bx_e2e::plugin_world>();
        world_->add_user("alice", "alice-pw", R"({"features":"feed.private","topic_id":"alice-01"})");
        world_->add_user("carol", "carol-pw", R"({"features":"","topic_id":"carol-01"})");
        world_->add_user("dora", "dora-pw", R"({"features":"","topic_id":"dora-01"})");
        world_->add_user("ops", "ops-pw", R"({"features":"*","topic_id":"ops-01"})");
        world_->add_user("plugin_key_monitor", "plugin_key_monitor-pw", "{}");
        world_->add_user("relay1", "relay1-pw", R"({"scope_sid":"s1"})");
        world_->add_user("device1", "device1-pw", R"({"publish_sid":"p1"})");
        // No server_id option: the identity comes from the auth service.
        started_ = world_->start(snapshot, {{"protected_prefix", "brixview/feed/internal"}}, &error_);
    }
    static void TearDownTestSuite() {
        clients_.clear();
        world_.reset();
    }
    void SetUp() override { ASSERT_TRUE(started_) << error_; }

    // One logged-in connection per user and protocol, kept for the suite.
    static mqtt_client* client_of(const std::string& user, int version) {
        const std::string id = user + "-v" + std::to_string(version);
        auto found = clients_.find(id);
        if (found != clients_.end()) return found->second.get();
        auto client = std::make_unique<mqtt_client>(id, version);
        if (client->connect(world_->port(), user.c_str(), (user + "-pw").c_str()) != 0) return nullptr;
        return clients_.emplace(id, std::move(client)).first->second.get();
    }

    static std::unique_ptr<bx_e2e::plugin_world> world_;
    static bool started_;
    static std::string error_;
    static std::map<std::string, std::unique_ptr<mqtt_client>> clients_;
};

std::unique_ptr<bx_e2e::plugin_world> Access::world_;
bool Access::started_ = false;
std::string Access::error_;
std::map<std::string, std::unique_ptr<mqtt_client>> Access::clients_;

TEST_F(Access, SubackGrantsAndRefusals) {
    struct subscribe_case {
        const char* user;
        const char* filter;
        bool granted;
    };
    const subscribe_case cases[] = {
        // An ordinary logged-in user: grants from the snapshot, features from the session.
        {"alice", "brixalert/0a1b2c3d/logs/public/#", true},
        {"alice", "brixalert/0a1b2c3d/logs/private/x", false},
        {"alice", "brixalert/0a1b2c3d/actions/public", true},
        {"alice", "brixalert/0a1b2c3d/actions/alice-01", true},
        {"alice", "brixalert/0a1b2c3d/actions/+/response", false},
        {"alice", "brixalert/0a1b2c3d/heartbeat", true},
        {"alice", "brixalert/heartbeat", true},
        {"alice", "inbox/alice", false},
        {"alice", "elsewhere/topic", false},
        {"alice", "brixview/0a1b2c3d/feed/private/x", true},
        {"alice", "brixview/0a1b2c3d/states/line1/a", true},
        {"alice", "brixview/0a1b2c3d/states/line2/a", false},
        {"alice", "brixview/0a1b2c3d/feed/news/sport", true},
        {"alice", "brixview/0a1b2c3d/feed/internal/x", true},
        {"carol", "brixview/0a1b2c3d/feed/private/x", false},
        {"carol", "brixalert/0a1b2c3d/actions/+/response", false},
        {"dora", "brixview/0a1b2c3d/feed/news/sport", false},
        {"dora", "brixalert/0a1b2c3d/logs/public/x", false},
        {"ops", "brixalert/0a1b2c3d/actions/+/response", true},
        {"ops", "brixalert/0a1b2c3d/logs/private/x", true},
        // A plugin-key user is held to its topic list.
        {"plugin_key_monitor", "brixalert/0a1b2c3d/heartbeat", true},
        {"plugin_key_monitor", "brixalert/0a1b2c3d/logs/public/x", true},
        {"plugin_key_monitor", "brixview/0a1b2c3d/status", false},
        {"plugin_key_monitor", "brixalert/0a1b2c3d/actions/public", false},
        // A scope-sid session reads only inside its relay scope.
        {"relay1", "brixalert/s1/logs/public/+", true},
        {"relay1", "brixalert/+/logs/public/+", true},
        {"relay1", "brixalert/s1/logs/public/x", true},
        {"relay1", "brixalert/s1/logs/private/x", false},
        {"relay1", "brixalert/s2/logs/public/+", false},
        {"relay1", "brixalert/s1/logs/public/#", false},
        {"relay1", "brixalert/s1/heartbeat", true},
        {"relay1", "brixview/s1/states/line1/x", true},
        {"relay1", "brixview/s1/states/line2/x", false},
        // A publish-sid session never subscribes.
        {"device1", "inbox/p1/x", false},
        {"device1", "brixalert/0a1b2c3d/heartbeat", false},
    };
    const struct {
        const char* name;
        int version;
        int refused;
    } protocols[] = {{"MQTT 3.1.1", bx_test::mqtt_v311, bx_test::suback_failure_v311},
                     {"MQTT 5", bx_test::mqtt_v5, bx_test::reason_not_authorized}};
    for (const auto& protocol : protocols) {
        for (const auto& c : cases) {
            mqtt_client* client = client_of(c.user, protocol.version);
            ASSERT_NE(client, nullptr) << c.user << " could not log in\n" << world_->broker().log();
            EXPECT_EQ(client->subscribe(c.filter), c.granted ? 0 : protocol.refused)
                << protocol.name << ": " << c.user << " subscribing " << c.filter;
        }
    }
}

TEST_F(Access, ServerIdentityFromTheServiceGuardsForeignSegments) {
    // The broker was given no server_id: 0a1b2c3d is what the service answers.
    struct identity_case {
        const char* filter;
        bool granted;
    };
    const identity_case cases[] = {
        {"brixalert/0a1b2c3d/heartbeat", true},
        {"brixalert/heartbeat", true},
        {"brixalert/0a1b2c3e/heartbeat", false},
        {"brixalert/0a1b2c3e", false},
        {"brixview/0a1b2c3d/status", true},
        {"brixview/0a1b2c3e/status", false},
        {"brixview/0A1B2C3D/status", true},
    };
    mqtt_client* ops = client_of("ops", bx_test::mqtt_v5);
    ASSERT_NE(ops, nullptr) << world_->broker().log();
    for (const auto& c : cases) {
        EXPECT_EQ(ops->subscribe(c.filter), c.granted ? 0 : bx_test::reason_not_authorized) << c.filter;
    }
    EXPECT_GE(world_->service().count("/internal/server_id"), 1);
}

TEST_F(Access, PubackReasonCodeOfPublishes) {
    struct publish_case {
        const char* user;
        const char* topic;
        bool allowed;
    };
    const publish_case cases[] = {
        {"alice", "brixalert/0a1b2c3d/actions/alice-01/response", true},
        {"alice", "brixalert/actions/alice-01/response", true},
        {"alice", "brixalert/0a1b2c3d/actions/ops-01/response", false},
        {"alice", "brixalert/0a1b2c3d/actions/alice-01/response/x", false},
        {"alice", "brixalert/0a1b2c3e/actions/alice-01/response", false},
        {"alice", "brixalert/0a1b2c3d/logs/public/x", false},
        {"alice", "brixview/0a1b2c3d/status", false},
        {"plugin_key_monitor", "brixalert/0a1b2c3d/heartbeat", false},
        {"relay1", "brixalert/s1/logs/public/x", false},
        {"device1", "inbox/p1/msg", true},
        {"device1", "inbox/p1/a/b", true},
        {"device1", "inbox/p2/msg", false},
        {"device1", "brixalert/0a1b2c3d/actions/x/response", false},
    };
    for (const auto& c : cases) {
        mqtt_client* client = client_of(c.user, bx_test::mqtt_v5);
        ASSERT_NE(client, nullptr) << c.user << " could not log in\n" << world_->broker().log();
        const int reason = client->publish(c.topic, "payload", 1);
        ASSERT_GE(reason, 0) << c.user << " publishing " << c.topic << ": no PUBACK";
        if (c.allowed) {
            // Success, or "no matching subscribers"; never an error code.
            EXPECT_LT(reason, 0x80) << c.user << " publishing " << c.topic;
        } else {
            EXPECT_EQ(reason, bx_test::reason_not_authorized) << c.user << " publishing " << c.topic;
        }
    }
}

// Publishes at every topic length from 11 to 300 bytes, each twice (the
// second may be answered from the check's cache), under the session's own
// prefix and under another: the lengths around the cached maximum, the
// 8-, 16-byte and 256-multiple steps included, and topics ending in a
// two-byte UTF-8 character, so bytes with the high bit set lie next to the
// end.
TEST_F(Access, PublishesOfEveryTopicLengthAreAnsweredAlikeTwice) {
    mqtt_client* device = client_of("device1", bx_test::mqtt_v5);
    ASSERT_NE(device, nullptr) << world_->broker().log();
    for (size_t length = 11; length <= 300; ++length) {
        for (const char* prefix : {"inbox/p1/", "inbox/p2/"}) {
            const bool allowed = prefix[7] == '1';
            std::string plain = prefix;
            plain.resize(length, 'q');
            std::string accented = prefix;
            accented.resize(length - 2, 'q');
            accented += "\xC3\xA9";
            for (const std::string& topic : {plain, accented}) {
                for (int round = 0; round < 2; ++round) {
                    const int reason = device->publish(topic, "payload", 1);
                    ASSERT_GE(reason, 0) << "length " << length << ": no PUBACK\n" << world_->broker().log();
                    if (allowed) {
                        EXPECT_LT(reason, 0x80) << topic << ", round " << round;
                    } else {
                        EXPECT_EQ(reason, bx_test::reason_not_authorized) << topic << ", round " << round;
                    }
                }
            }
        }
    }
}

TEST_F(Access, PublishReachesSubscriberOnlyWhereTheReadCheckAllows) {
    // Both subscriptions cover the topic; ops may read every action
    // response (feature "*"), carol only her own.
    mqtt_client* ops = client_of("ops", bx_test::mqtt_v311);
    mqtt_client* carol = client_of("carol", bx_test::mqtt_v5);
    mqtt_client* alice = client_of("alice", bx_test::mqtt_v5);
    ASSERT_TRUE(ops != nullptr && carol != nullptr && alice != nullptr) << world_->broker().log();
    ASSERT_EQ(ops->subscribe("brixalert/0a1b2c3d/actions/+/response"), 0);
    ASSERT_EQ(carol->subscribe("brixalert/#"), 0);

    const std::string topic = "brixalert/0a1b2c3d/actions/alice-01/response";
    ASSERT_EQ(alice->publish(topic, "done", 1), 0) << "someone subscribed, so plain success";
    EXPECT_TRUE(ops->wait_for_message(topic, "done"));

    // The broker handled the publish for every subscriber before it answered
    // ops; anything queued for carol arrives before her next SUBACK.
    ASSERT_EQ(carol->subscribe("brixalert/0a1b2c3d/heartbeat"), 0);
    for (const auto& message : carol->messages()) {
        EXPECT_NE(message.topic, topic) << "delivered although the read check denies it";
    }
}

}  // namespace
