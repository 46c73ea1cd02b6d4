// Every way a client leaves the broker, followed by clients that could be
// given its freed client structure: a later client must never act with the
// rights of the one that left, and a client that takes over a client id
// acts with its own rights only. The version 5 module keeps sessions only
// for connected clients (the broker's disconnect events drop them), so these
// cases hold it to that in the broker that loads it (2.1): logouts, lost
// connections, clients that leave while their login waits for a slow auth
// service, takeovers with and without clean start, and MQTT 5 sessions kept
// past the connection until they expire. Certificate clients on a TLS
// listener that takes the username from the certificate never log in with
// the plugin, so any right one of them has was left behind by another client;
// one whose certificate names the user before it, with the same client id,
// reports what that login reported, so only the session's drop at the leave
// keeps the rights from it. The cases run when the plugin under test is the
// version 5 module (the version 4 interface tells the plugin of no leave).
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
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

constexpr int allowed = 0x10;  // MQTT 5 PUBACK of an allowed publish nobody reads
constexpr int denied = bx_test::reason_not_authorized;

const char* const snapshot = "TS 1\nF alice *\nF bob *\n";

std::string response_topic(const std::string& topic_id) {
    return "brixalert/0a1b2c3d/actions/" + topic_id + "/response";
}

// Waits up to 10 s for `done`.
bool eventually(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
        if (done()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

bool answered_later_module(const std::string& path) {
    return std::filesystem::path(path).filename().string().find("mosquitto_bx_auth_v5") != std::string::npos;
}

// What a client may publish: as alice's device and as bob's.
struct rights {
    int as_alice;
    int as_bob;
};

std::string describe(const rights& r) {
    auto word = [](int code) {
        return code == allowed ? std::string("allowed") : code == denied ? std::string("denied") : std::to_string(code);
    };
    return "as alice " + word(r.as_alice) + ", as bob " + word(r.as_bob);
}

rights rights_of(mqtt_client& client) {
    return {client.publish(response_topic("alice-01"), "probe", 1), client.publish(response_topic("bob-01"), "probe", 1)};
}

const rights alice_rights{allowed, denied};
const rights bob_rights{denied, allowed};
const rights no_rights{denied, denied};

// A broker with the module under test and three listeners: plain (password
// logins), TLS with password logins, and TLS where the certificate's name is
// the username (no login with the plugin).
class ClientLeaving : public ::testing::Test {
protected:
    void SetUp() override {
        if (bx_test::broker_runs_under_wine()) GTEST_SKIP() << "the Windows test broker is built without TLS";
        if (!answered_later_module(bx_test::plugin_under_test(BX_PLUGIN_PATH))) {
            GTEST_SKIP() << "the plugin under test is not the module whose logins are answered later";
        }
        world_.add_user("alice", "alice-pw", R"({"features":"*","topic_id":"alice-01"})");
        world_.add_user("bob", "bob-pw", R"({"features":"*","topic_id":"bob-01"})");
        std::string error;
        ASSERT_TRUE(world_.broker().prepare_folder(&error)) << error;
        folder_ = world_.broker().folder();
        ASSERT_TRUE(bx_e2e::make_certificates(folder_, {"alice", "mallory"}))
            << bx_test::read_text_file(folder_ + "/openssl.out");
        tls_password_port_ = bx_test::free_loopback_port();
        do {
            tls_certificate_port_ = bx_test::free_loopback_port();
        } while (tls_certificate_port_ == tls_password_port_);
        const std::vector<std::string> tls = {"cafile " + folder_ + "/ca.crt", "certfile " + folder_ + "/server.crt",
                                              "keyfile " + folder_ + "/server.key"};
        std::vector<std::string> lines = {"listener " + std::to_string(tls_password_port_) + " 127.0.0.1"};
        lines.insert(lines.end(), tls.begin(), tls.end());
        lines.push_back("listener " + std::to_string(tls_certificate_port_) + " 127.0.0.1");
        lines.insert(lines.end(), tls.begin(), tls.end());
        lines.insert(lines.end(), {"require_certificate true", "use_identity_as_username true"});
        ASSERT_TRUE(world_.start(snapshot, {{"server_id", bx_e2e::server_id}}, &error, lines)) << error;
    }

    // A password login on the plain listener, or on the TLS one.
    std::unique_ptr<mqtt_client> password_client(const std::string& id, bool over_tls, bool clean_start = true) {
        auto client = std::make_unique<mqtt_client>(id, bx_test::mqtt_v5, clean_start);
        if (over_tls) EXPECT_TRUE(client->use_tls(folder_ + "/ca.crt", "", ""));
        return client;
    }
    int port(bool over_tls) const { return over_tls ? tls_password_port_ : world_.port(); }

    // A client with the certificate of `name` on the certificate listener,
    // connected; the broker lets it in without asking the plugin.
    std::unique_ptr<mqtt_client> certificate_client(const std::string& name, const std::string& id) {
        auto client = std::make_unique<mqtt_client>(id, bx_test::mqtt_v5);
        EXPECT_TRUE(client->use_tls(folder_ + "/ca.crt", folder_ + "/" + name + ".crt", folder_ + "/" + name + ".key"));
        EXPECT_EQ(client->connect(tls_certificate_port_, nullptr, nullptr), 0) << world_.broker().log();
        return client;
    }

    // The clients that could get the structure of a client with `id` that
    // left: certificate clients (alice's name and another) with that id and
    // a fresh one, and bob logging in with that id. None has alice's rights;
    // bob has his own.
    void expect_nothing_left_of_alice(const std::string& id, const std::string& when) {
        SCOPED_TRACE(when);
        for (const char* name : {"mallory", "alice"}) {
            for (const std::string& client_id : {id, id + "-" + name}) {
                auto client = certificate_client(name, client_id);
                EXPECT_EQ(describe(rights_of(*client)), describe(no_rights))
                    << "certificate of " << name << ", client id " << client_id << "\n"
                    << world_.broker().log();
            }
        }
        mqtt_client bob(id, bx_test::mqtt_v5);
        ASSERT_EQ(bob.connect(world_.port(), "bob", "bob-pw"), 0) << world_.broker().log();
        EXPECT_EQ(describe(rights_of(bob)), describe(bob_rights)) << world_.broker().log();
    }

    bx_e2e::plugin_world world_;
    std::string folder_;
    int tls_password_port_ = 0;
    int tls_certificate_port_ = 0;
};

// Password logins on the TLS listener, each followed at once by a
// certificate client: of another name or of the same name as the user, with
// the same client id or its own, after a logout or a lost connection. The
// broker reuses the freed structures, and no certificate client ever gets
// the rights of the login before it.
TEST_F(ClientLeaving, CertificateClientsAlternatingWithPasswordLoginsGetNoRights) {
    struct alternation {
        const char* name;
        const char* certificate;
        bool same_client_id;
        bool connection_dropped;
    };
    const alternation cases[] = {
        {"another name, its own id, after a logout", "mallory", false, false},
        {"another name, the same id, after a logout", "mallory", true, false},
        {"the same name, the same id, after a logout", "alice", true, false},
        {"the same name, its own id, after a lost connection", "alice", false, true},
        {"another name, the same id, after a lost connection", "mallory", true, true},
        {"the same name, the same id, after a lost connection", "alice", true, true},
    };
    int n = 0;
    for (const alternation& c : cases) {
        SCOPED_TRACE(c.name);
        for (int round = 0; round < 6; ++round, ++n) {
            const std::string id = "tls-" + std::to_string(n);
            auto alice = password_client(id, true);
            ASSERT_EQ(alice->connect(tls_password_port_, "alice", "alice-pw"), 0) << world_.broker().log();
            ASSERT_EQ(describe(rights_of(*alice)), describe(alice_rights));
            if (c.connection_dropped) {
                alice->drop_connection();
            } else {
                alice->disconnect();
            }
            auto next = certificate_client(c.certificate, c.same_client_id ? id : "cert-" + std::to_string(n));
            EXPECT_EQ(describe(rights_of(*next)), describe(no_rights)) << "round " << round << "\n"
                                                                       << world_.broker().log();
        }
    }
}

// Each way alice's client can leave, then the clients that could get its
// structure, both at once and after the broker has finished with it (her
// login's late answer came, her kept session expired).
TEST_F(ClientLeaving, EveryWayOfLeavingLeavesNoRightsBehind) {
    struct leaving {
        const char* name;
        // Makes alice's client with `id` leave; on the plain listener or the
        // TLS one.
        std::function<void(const std::string& id, bool over_tls)> leave;
        std::chrono::milliseconds settle;  // until the broker is done with her
    };
    const auto logged_in = [this](const std::string& id, bool over_tls, bool clean_start,
                              long expiry) {
        auto alice = password_client(id, over_tls, clean_start);
        if (expiry >= 0) alice->set_session_expiry(static_cast<unsigned>(expiry));
        EXPECT_EQ(alice->connect(port(over_tls), "alice", "alice-pw"), 0) << world_.broker().log();
        EXPECT_EQ(describe(rights_of(*alice)), describe(alice_rights));
        return alice;
    };
    // A login the auth service answers 1.5 s late; the client leaves once
    // the service has the request.
    const auto leaves_mid_login = [this](const std::string& id, const char* password) {
        const size_t asked = world_.login_bodies().size();
        world_.set_login_delay(1500);
        const int fd = bx_test::send_raw_connect(world_.port(), id, "alice", password);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(eventually([&] { return world_.login_bodies().size() > asked; }));
        close(fd);
        world_.set_login_delay(0);
    };
    const leaving cases[] = {
        {"logout", [&](const std::string& id, bool tls) { logged_in(id, tls, true, -1)->disconnect(); },
         0ms},
        {"lost connection",
         [&](const std::string& id, bool tls) { logged_in(id, tls, true, -1)->drop_connection(); },
         0ms},
        {"left while the service held its login, accepted late",
         [&](const std::string& id, bool) { leaves_mid_login(id, "alice-pw"); }, 2000ms},
        {"left while the service held its login, refused late",
         [&](const std::string& id, bool) { leaves_mid_login(id, "wrong"); }, 2000ms},
        {"logout keeping the session for 1 s, which expires",
         [&](const std::string& id, bool tls) { logged_in(id, tls, false, 1)->disconnect(); },
         2500ms},
        {"lost connection keeping the session for 1 s, which expires",
         [&](const std::string& id, bool tls) {
             logged_in(id, tls, false, 1)->drop_connection();
         },
         2500ms},
    };
    int n = 0;
    for (const leaving& c : cases) {
        for (bool over_tls : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (over_tls ? ", TLS listener" : ", plain listener"));
            const std::string id = "leaver-" + std::to_string(n++);
            c.leave(id, over_tls);
            if (HasFatalFailure()) return;
            expect_nothing_left_of_alice(id, "at once");
            std::this_thread::sleep_for(c.settle);
            expect_nothing_left_of_alice(id, "once the broker is done with the client");
        }
    }
}

// A second connect with alice's client id, with and without clean start,
// while she is connected or after she left with her session kept: the
// broker hands the id to the newcomer, who acts with its own rights only,
// and a later client gets nothing of alice's. A refused newcomer takes
// nothing over.
TEST_F(ClientLeaving, TakeoverGivesTheNewcomerItsOwnRightsOnly) {
    struct takeover {
        const char* name;
        const char* username;  // null: a certificate client of mallory
        const char* password;
        bool clean_start;
        bool alice_left_first;  // her session kept for 60 s
        int connack;
        rights newcomer;
    };
    const takeover cases[] = {
        {"bob, clean start", "bob", "bob-pw", true, false, 0, bob_rights},
        {"bob, no clean start", "bob", "bob-pw", false, false, 0, bob_rights},
        {"alice again, clean start", "alice", "alice-pw", true, false, 0, alice_rights},
        {"alice again, no clean start", "alice", "alice-pw", false, false, 0, alice_rights},
        {"a certificate client, no clean start", nullptr, nullptr, false, false, 0, no_rights},
        {"bob resuming her kept session", "bob", "bob-pw", false, true, 0, bob_rights},
        {"alice resuming her kept session", "alice", "alice-pw", false, true, 0, alice_rights},
        {"a certificate client resuming her kept session", nullptr, nullptr, false, true, 0, no_rights},
        {"bob with a wrong password", "bob", "wrong", true, false, denied, no_rights},
    };
    int n = 0;
    for (const takeover& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = "taken-" + std::to_string(n++);
        auto alice = password_client(id, false, false);
        alice->set_session_expiry(60);
        ASSERT_EQ(alice->connect(world_.port(), "alice", "alice-pw"), 0) << world_.broker().log();
        ASSERT_EQ(describe(rights_of(*alice)), describe(alice_rights));
        if (c.alice_left_first) alice->disconnect();

        std::unique_ptr<mqtt_client> newcomer;
        if (c.username == nullptr) {
            newcomer = std::make_unique<mqtt_client>(id, bx_test::mqtt_v5, c.clean_start);
            ASSERT_TRUE(newcomer->use_tls(folder_ + "/ca.crt", folder_ + "/mallory.crt", folder_ + "/mallory.key"));
            ASSERT_EQ(newcomer->connect(tls_certificate_port_, nullptr, nullptr), c.connack) << world_.broker().log();
        } else {
            newcomer = std::make_unique<mqtt_client>(id, bx_test::mqtt_v5, c.clean_start);
            ASSERT_EQ(newcomer->connect(world_.port(), c.username, c.password), c.connack) << world_.broker().log();
        }
        if (c.connack == 0) {
            if (!c.alice_left_first) EXPECT_TRUE(alice->wait_for_disconnect()) << "the takeover did not end alice's";
            EXPECT_EQ(describe(rights_of(*newcomer)), describe(c.newcomer)) << world_.broker().log();
            newcomer->disconnect();
        } else {
            // Alice keeps her connection and her rights.
            EXPECT_TRUE(alice->connected());
            EXPECT_EQ(describe(rights_of(*alice)), describe(alice_rights)) << world_.broker().log();
            alice->disconnect();
        }
        expect_nothing_left_of_alice(id, "after the takeover");
    }
}

}  // namespace

// The broker publishes a client's will after it told the module that the
// client left, on a lost connection or a takeover; the will is published
// with the rights of the client that set it, and a later client still gets
// nothing of them.
TEST_F(ClientLeaving, WillIsPublishedWithTheRightsOfTheClientThatLeft) {
    struct will_case {
        const char* name;
        const char* will_owner;  // whose device topic the will is on
        bool published;
        bool taken_over;         // left by a takeover of its client id
        bool session_kept;       // a session expiry interval: it goes offline
    };
    const will_case cases[] = {
        {"her own topic, lost connection", "alice", true, false, false},
        {"her own topic, lost connection, session kept", "alice", true, false, true},
        {"her own topic, taken over", "alice", true, true, false},
        {"bob's topic, lost connection", "bob", false, false, false},
    };
    int n = 0;
    for (const will_case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = "will-" + std::to_string(n);
        const std::string payload = "gone-" + std::to_string(n++);
        const std::string topic = response_topic(std::string(c.will_owner) + "-01");
        auto alice = password_client(id, false, !c.session_kept);
        if (c.session_kept) alice->set_session_expiry(1);
        ASSERT_TRUE(alice->set_will(topic, payload));
        ASSERT_EQ(alice->connect(world_.port(), "alice", "alice-pw"), 0) << world_.broker().log();
        ASSERT_EQ(describe(rights_of(*alice)), describe(alice_rights));
        // The will's owner reads her device topic; with a reader, an allowed
        // publish is acknowledged with 0.
        auto reader = std::make_unique<mqtt_client>("will-reader-" + std::to_string(n), bx_test::mqtt_v5);
        const std::string owner_password = std::string(c.will_owner) + "-pw";
        ASSERT_EQ(reader->connect(world_.port(), c.will_owner, owner_password.c_str()), 0) << world_.broker().log();
        ASSERT_EQ(reader->subscribe(topic), 0) << world_.broker().log();
        std::unique_ptr<mqtt_client> newcomer;
        if (c.taken_over) {
            newcomer = password_client(id, false);
            ASSERT_EQ(newcomer->connect(world_.port(), "bob", "bob-pw"), 0) << world_.broker().log();
        } else {
            alice->drop_connection();
        }
        if (c.published) {
            EXPECT_TRUE(reader->wait_for_message(topic, payload)) << world_.broker().log();
        } else {
            std::this_thread::sleep_for(500ms);
            for (const auto& message : reader->messages()) EXPECT_NE(message.payload, payload) << world_.broker().log();
        }
        // The newcomer acts with bob's rights only (his topic has no reader).
        if (newcomer != nullptr) EXPECT_EQ(describe(rights_of(*newcomer)), describe(bob_rights)) << world_.broker().log();
        newcomer.reset();
        reader.reset();
        expect_nothing_left_of_alice(id, "after her will");
    }
}
