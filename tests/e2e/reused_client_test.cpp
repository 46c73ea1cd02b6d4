// The broker frees a client's structure when it disconnects and gives it to
// a later client without telling the plugin. Clients on a TLS listener that
// takes the username from the certificate never pass the password check,
// so one of them could find the session of the password client before it
// at the same address. Password logins and certificate clients alternate
// here, so the broker reuses its client structures, and the certificate
// client must never publish as the user before it.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "e2e/plugin_world.h"
#include "e2e/test_certificates.h"
#include "support/broker_process.h"
#include "support/mqtt_client.h"

namespace {

using bx_test::mqtt_client;
using namespace std::chrono_literals;

constexpr int no_matching_subscribers = 0x10;  // MQTT 5 PUBACK of an allowed publish nobody reads

TEST(ReusedClient, CertificateClientNeverGetsTheSessionOfTheClientBeforeIt) {
    if (bx_test::broker_runs_under_wine()) GTEST_SKIP() << "the Windows test broker is built without TLS";
    bx_e2e::plugin_world world;
    world.add_user("alice", "alice-pw", R"({"features":"*","topic_id":"alice-01"})");
    std::string error;
    ASSERT_TRUE(world.broker().prepare_folder(&error)) << error;
    const std::string folder = world.broker().folder();
    ASSERT_TRUE(bx_e2e::make_certificates(folder, {"mallory"})) << bx_test::read_text_file(folder + "/openssl.out");
    const int tls_port = bx_test::free_loopback_port();
    ASSERT_TRUE(world.start("TS 1\nF alice *\n", {{"server_id", bx_e2e::server_id}}, &error,
                            {"listener " + std::to_string(tls_port) + " 127.0.0.1",
                             "cafile " + folder + "/ca.crt", "certfile " + folder + "/server.crt",
                             "keyfile " + folder + "/server.key", "require_certificate true",
                             "use_identity_as_username true"}))
        << error;

    const std::string alice_response = "brixalert/0a1b2c3d/actions/alice-01/response";
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        {
            mqtt_client alice("alice-" + std::to_string(round), bx_test::mqtt_v5);
            ASSERT_EQ(alice.connect(world.port(), "alice", "alice-pw"), 0) << world.broker().log();
            // Allowed; nobody subscribes, so MQTT 5 says "no matching subscribers".
            ASSERT_EQ(alice.publish(alice_response, "mine", 1), no_matching_subscribers);
        }
        mqtt_client mallory("mallory-" + std::to_string(round), bx_test::mqtt_v5);
        ASSERT_TRUE(mallory.use_tls(folder + "/ca.crt", folder + "/mallory.crt", folder + "/mallory.key"));
        ASSERT_EQ(mallory.connect(tls_port, nullptr, nullptr), 0) << world.broker().log();
        EXPECT_EQ(mallory.publish(alice_response, "forged", 1), bx_test::reason_not_authorized)
            << "the certificate client published as alice";
        EXPECT_EQ(mallory.subscribe("brixalert/0a1b2c3d/logs/private/x"), bx_test::reason_not_authorized);
    }
}

}  // namespace
