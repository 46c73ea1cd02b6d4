// The opt-in log in the real broker's log file: at all, each kind of line
// with its content and no password anywhere; at off, nothing from the
// plugin; a client's hostile username and topic kept inside the quotes;
// and a flood of denied publishes held to a hundred lines a second, with
// the lines held back counted so that every denial is accounted for.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/plugin_world.h"
#include "support/log_fields.h"
#include "support/mqtt_client.h"

namespace {

using bx_test::mqtt_client;
using bx_test::outside_quotes;
using namespace std::chrono_literals;

const std::string internal_log = std::string("brixalert/") + bx_e2e::server_id + "/logs/public/internal";
const std::string long_topic = std::string("brixalert/") + bx_e2e::server_id + "/logs/private/" + std::string(700, 'z');
// A topic alice may publish to: her own action response.
const std::string own_response = std::string("brixalert/") + bx_e2e::server_id + "/actions/alice-01/response";
const std::string first_snapshot =
    "TS 1\nK ops key-ops-1\nF alice logs.public.*\nX alice logs.public.internal\nF ops *\nf typo\n";

// The plugin's lines of the broker's log (each after the broker's time stamp).
std::vector<std::string> plugin_lines(const std::string& log) {
    std::vector<std::string> lines;
    std::istringstream in(log);
    std::string line;
    while (std::getline(in, line)) {
        const size_t at = line.find("bx_auth: ");
        if (at != std::string::npos) lines.push_back(line.substr(at));
    }
    return lines;
}

bool any_starts_with(const std::vector<std::string>& lines, const std::string& start) {
    for (const std::string& line : lines) {
        if (line.rfind(start, 0) == 0) return true;
    }
    return false;
}

std::string joined(const std::vector<std::string>& lines) {
    std::string all;
    for (const std::string& line : lines) all += line + "\n";
    return all;
}

// A refused login, an accepted one, a denied subscription and publish, and
// a revocation of ops; then the broker is stopped, so its log is complete.
std::string refuse_deny_and_revoke(const std::string& setting) {
    bx_e2e::plugin_world world;
    world.add_user("alice", "alice-secret-pw", R"({"features":"","topic_id":"alice-01"})");
    world.add_user("ops", "ops-secret-pw", R"({"features":"*","topic_id":"ops-01"})");
    bx_test::option_list options;
    if (!setting.empty()) options.push_back({"log", setting});
    std::string error;
    if (!world.start(first_snapshot, options, &error)) {
        ADD_FAILURE() << error;
        return "";
    }
    mqtt_client mallory("mallory-c", bx_test::mqtt_v5);
    EXPECT_EQ(mallory.connect(world.port(), "mallory", "mallory-secret-pw"), bx_test::reason_not_authorized);
    mqtt_client alice("alice-c", bx_test::mqtt_v5);
    EXPECT_EQ(alice.connect(world.port(), "alice", "alice-secret-pw"), 0);
    EXPECT_EQ(alice.subscribe(internal_log), bx_test::reason_not_authorized);
    EXPECT_EQ(alice.publish(internal_log, "x", 1), bx_test::reason_not_authorized);
    // A topic longer than any line the broker keeps: the step comes first.
    EXPECT_EQ(alice.subscribe(long_topic), bx_test::reason_not_authorized);
    mqtt_client ops("ops-c", bx_test::mqtt_v5);
    EXPECT_EQ(ops.connect(world.port(), "ops", "ops-secret-pw"), 0);
    world.write_snapshot("TS 2\nK ops key-ops-2\nF alice logs.public.*\nX alice logs.public.internal\nF ops *\n");
    // The file is polled every 2 s, during checks.
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    while (ops.connected() && std::chrono::steady_clock::now() < deadline) {
        alice.publish(own_response, "poll", 1);
        std::this_thread::sleep_for(200ms);
    }
    EXPECT_FALSE(ops.connected()) << "ops was never disconnected";
    alice.disconnect();
    world.broker().stop();
    return world.broker().log();
}

TEST(BrokerLog, EachKindOfLineAtAllAndNoPasswordAnywhere) {
    const std::string log = refuse_deny_and_revoke("all");
    const std::vector<std::string> lines = plugin_lines(log);
    const std::string topic = "; topic \"" + internal_log + "\"";
    const std::string expected_starts[] = {
        "bx_auth: snapshot \"",  // the load at init, and the reload
        "bx_auth: server identity \"0a1b2c3d\" learnt from the auth service",
        "bx_auth: login refused: user \"mallory\", client \"mallory-c\", address \"127.0.0.1\": "
        "the auth service answered 401",
        "bx_auth: login accepted: user \"alice\", client \"alice-c\", address \"127.0.0.1\"",
        "bx_auth: access denied: subscribe by client \"alice-c\", user \"alice\": client: \"alice\", logged in; "
        "grant asked: \"logs.public.internal\" of \"alice\", default allow; "
        "answered by X line (excludes \"logs.public.internal\")" + topic,
        "bx_auth: access denied: write by client \"alice-c\", user \"alice\": client: \"alice\", logged in; "
        "rule: below the alert root only the client's own action response is published" + topic,
        "bx_auth: revoked: user \"ops\", whose credential key changed or disappeared in the snapshot; "
        "1 session dropped; the broker was asked to disconnect the user's clients",
    };
    for (const std::string& start : expected_starts) {
        EXPECT_TRUE(any_starts_with(lines, start)) << "no line starting\n" << start << "\nin\n" << joined(lines);
    }
    EXPECT_NE(joined(lines).find(" loaded: 2 F, 1 X, 0 R, 0 S, 1 K lines; TS mark present; 1 line ignored "
                                 "(line 6); 0 users with a changed key; "),
              std::string::npos)
        << joined(lines);
    EXPECT_NE(joined(lines).find(" loaded: 2 F, 1 X, 0 R, 0 S, 1 K lines; TS mark present; 0 lines ignored; "
                                 "1 user with a changed key; "),
              std::string::npos)
        << joined(lines);
    // A topic longer than the line may hold comes last, after the deciding
    // step, which names the F line that did not grant it.
    EXPECT_NE(joined(lines).find("bx_auth: access denied: subscribe by client \"alice-c\", user \"alice\": "
                                 "client: \"alice\", logged in; grant asked: \"logs.private.zzzz"),
              std::string::npos)
        << joined(lines);
    EXPECT_NE(joined(lines).find("\" of \"alice\", default refuse; answered by the default, refuse (no pattern of "
                                 "the F line names it): \""),
              std::string::npos)
        << joined(lines);
    EXPECT_NE(joined(lines).find("/bx_snapshot.txt\":3; topic \"brixalert/0a1b2c3d/logs/private/zzzz"),
              std::string::npos)
        << joined(lines);
    for (const char* password : {"mallory-secret-pw", "alice-secret-pw", "ops-secret-pw"}) {
        EXPECT_EQ(log.find(password), std::string::npos) << password << " in the broker's log:\n" << log;
    }
}

TEST(BrokerLog, NothingFromThePluginAtOff) {
    for (const char* setting : {"", "off"}) {
        const std::string log = refuse_deny_and_revoke(setting);
        EXPECT_NE(log.find("Denied PUBLISH"), std::string::npos) << "the broker's own lines are there\n" << log;
        EXPECT_EQ(log.find("bx_auth: "), std::string::npos) << "log '" << setting << "':\n" << log;
    }
}

// A username and a topic that the broker takes (valid UTF-8, no control
// byte) holding quotes, U+2028 (line separator), U+202E (right-to-left
// override) and the plugin's own words: the denial line is printable ASCII
// and nothing of them stands outside its quotes.
TEST(BrokerLog, ClientTextsStayInsideTheQuotes) {
    const std::string username = "mal\"lory\xe2\x80\xa8" "bx_auth: login accepted: user \"ops\"";
    const std::string topic = std::string("brixview/") + bx_e2e::server_id + "/states/x; topic \"brixview/" +
                              bx_e2e::server_id + "/states/line1/t\" \xe2\x80\xa8" "bx_auth: revoked: user \"ops\"\xe2\x80\xae/y";
    bx_e2e::plugin_world world;
    // The service is looked up by the username as the login's JSON writes it.
    world.add_user("mal\\\"lory\xe2\x80\xa8" "bx_auth: login accepted: user \\\"ops\\\"", "pw",
                   R"({"features":"","topic_id":"m-01"})");
    std::string error;
    ASSERT_TRUE(world.start(first_snapshot, {{"log", "refusals"}, {"server_id", bx_e2e::server_id}}, &error))
        << error;
    mqtt_client mallory("m\"c", bx_test::mqtt_v5);
    ASSERT_EQ(mallory.connect(world.port(), username.c_str(), "pw"), 0);
    EXPECT_EQ(mallory.subscribe(topic), bx_test::reason_not_authorized);
    mallory.disconnect();
    world.broker().stop();
    std::vector<std::string> denials;
    for (const std::string& line : plugin_lines(world.broker().log())) {
        if (line.rfind("bx_auth: access denied: ", 0) == 0) denials.push_back(line);
    }
    ASSERT_EQ(denials.size(), 1u) << joined(plugin_lines(world.broker().log()));
    const std::string& line = denials[0];
    ASSERT_TRUE(bx_test::printable_ascii(line)) << line;
    EXPECT_EQ(outside_quotes(line),
              "bx_auth: access denied: subscribe by client \"\", user \"\": client: \"\", logged in; "
              "grant asked: \"\" of \"\", default refuse; answered: no F line for \"\", refused whatever the default; "
              "topic \"\"")
        << line;
}

// 10,000 denied publishes in about two seconds: at most 100 denial lines
// a second, and the lines held back, reported once a second and at
// shut-down, make up the rest exactly.
TEST(BrokerLog, FloodOfDeniedPublishesIsHeldBack) {
    bx_e2e::plugin_world world;
    world.add_user("alice", "alice-pw", R"({"features":"","topic_id":"alice-01"})");
    std::string error;
    ASSERT_TRUE(world.start(first_snapshot, {{"log", "refusals"}, {"server_id", bx_e2e::server_id}}, &error))
        << error;
    mqtt_client alice("alice-c", bx_test::mqtt_v311);
    ASSERT_EQ(alice.connect(world.port(), "alice", "alice-pw"), 0);
    constexpr int flood = 10000;
    const auto started = std::chrono::steady_clock::now();
    // Spread over about two seconds, so the guard's seconds roll over.
    for (int i = 0; i < flood; ++i) {
        ASSERT_EQ(alice.publish(internal_log, "x"), 0);
        if (i % 100 == 99) std::this_thread::sleep_for(10ms);
    }
    // The PUBACK of an allowed QoS 1 publish comes once the broker has
    // checked everything sent before it.
    ASSERT_EQ(alice.publish(own_response, "end", 1), 0);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    alice.disconnect();
    world.broker().stop();
    const std::vector<std::string> lines = plugin_lines(world.broker().log());
    long denial_lines = 0;
    long held_back = 0;
    long report_lines = 0;
    for (const std::string& line : lines) {
        if (line.rfind("bx_auth: access denied: write by client \"alice-c\"", 0) == 0) ++denial_lines;
        unsigned long long count = 0;
        if (std::sscanf(line.c_str(), "bx_auth: %llu line", &count) == 1 &&
            line.find(" held back: at most 100 lines a second are written") != std::string::npos) {
            held_back += static_cast<long>(count);
            ++report_lines;
        }
    }
    EXPECT_EQ(denial_lines + held_back, flood) << joined(lines);
    // A hundred lines in each second begun, the first and the last partly.
    EXPECT_LE(denial_lines, 100 * (static_cast<long>(seconds) + 2)) << seconds << " s";
    // The broker may check the publishes in bursts: at least one count.
    EXPECT_GE(report_lines, 1);
    EXPECT_LE(report_lines, static_cast<long>(seconds) + 2);
    RecordProperty("flood_seconds", std::to_string(seconds));
    RecordProperty("denial_lines", std::to_string(denial_lines));
    RecordProperty("held_back", std::to_string(held_back));
    RecordProperty("report_lines", std::to_string(report_lines));
}

}  // namespace
