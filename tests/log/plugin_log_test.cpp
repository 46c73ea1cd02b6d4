// The opt-in log through the plugin's entry points, with the fake broker's
// mosquitto_log_printf: nothing at off; refused logins, denied accesses
// (naming the deciding step in the command-line tool's words) and
// revocations at refusals, at the broker's NOTICE level; accepted logins,
// loads and identity changes added at all, at INFO; never a password; and
// a flood of denials held to a hundred lines a second.
#include <gtest/gtest.h>

#include <mosquitto.h>

#include <string>
#include <vector>

#include "acl/access_world.h"
#include "plugin/access_check.h"
#include "plugin/broker_codes.h"
#include "plugin/plugin_state.h"
#include "support/test_clock.h"

namespace {

using namespace acl_test;

const char* const status_topic = "brixview/0a1b2c3d/status";
const char* const internal_log = "brixalert/0a1b2c3d/logs/public/internal";

std::vector<std::string> plugin_lines() {
    std::vector<std::string> lines;
    for (const bx_test::logged_line& line : bx_test::logged_lines()) {
        if (line.text.rfind("bx_auth: ", 0) == 0) lines.push_back(line.text);
    }
    return lines;
}

std::string joined(const std::vector<std::string>& lines) {
    std::string all;
    for (const std::string& line : lines) all += line + "\n";
    return all;
}

class PluginLogTest : public access_world {
protected:
    void SetUp() override {
        access_world::SetUp();
        bx_test::reset_fake_broker();
        add_account("alice", {.features = "", .topic_id = "alice-01"});
        add_account("ops", {.features = "*", .topic_id = "ops-01"});
    }
    void TearDown() override {
        access_world::TearDown();
        bx_test::reset_fake_broker();
    }

    void start_logging(const std::string& setting) {
        start(snapshot_, "0a1b2c3d", {}, {{"log", setting}});
        set_file_mtime(1800000000);
    }

    // A refused login, an accepted one, a denied access and a revocation of
    // ops through a rewritten snapshot, on the test clock.
    void refuse_deny_and_revoke() {
        EXPECT_EQ(bx_test::broker_login(client_handle(1), "mallory", "pw-of-mallory", "m-1"), 11);
        struct mosquitto* alice = client_handle(2);
        EXPECT_EQ(bx_test::broker_login(alice, "alice", "pw-of-alice", "alice-c"), 0);
        struct mosquitto* ops = client_handle(3);
        EXPECT_EQ(bx_test::broker_login(ops, "ops", "pw-of-ops", "ops-c"), 0);
        EXPECT_EQ(check_access(alice, rd, internal_log), denied);
        EXPECT_EQ(check_access(alice, rd, "brixalert/0a1b2c3d/logs/public/x"), allowed);
        rewrite_snapshot("TS 2\nK ops key2\nF alice logs.public.*\nX alice logs.public.internal\nF ops *\n",
                         1800000100);
        clock_.advance_tick(2001);
        EXPECT_EQ(check_access(ops, rd, status_topic), denied);
    }

    bx_test::test_clock clock_;
    std::string snapshot_ = "TS 1\nK ops key1\nF alice logs.public.*\nX alice logs.public.internal\nF ops *\n";
};

TEST_F(PluginLogTest, NothingIsWrittenAtOff) {
    for (const char* setting : {"", "off"}) {
        bx_test::reset_fake_broker();
        if (setting[0] == '\0') {
            start(snapshot_);
            set_file_mtime(1800000000);
        } else {
            start_logging(setting);
        }
        refuse_deny_and_revoke();
        EXPECT_EQ(bx_test::kicks().size(), 1u) << "the revocation happened";
        stop();
        EXPECT_TRUE(bx_test::logged_lines().empty()) << "log '" << setting << "'\n" << joined(plugin_lines());
    }
}

TEST_F(PluginLogTest, RefusalsNameWhyAtNoticeAndNothingElse) {
    start_logging("refusals");
    refuse_deny_and_revoke();
    const std::vector<std::string> expected = {
        "bx_auth: login refused: user \"mallory\", client \"m-1\", address \"127.0.0.1\": "
        "the auth service answered 401",
        "bx_auth: access denied: read by client \"alice-c\", user \"alice\": client: \"alice\", logged in; "
        "grant asked: \"logs.public.internal\" of \"alice\", default allow; "
        "answered by X line (excludes \"logs.public.internal\"); topic \"" + std::string(internal_log) + "\"",
        "bx_auth: revoked: user \"ops\", whose credential key changed or disappeared in the snapshot; "
        "1 session dropped; the broker was asked to disconnect the user's clients",
        "bx_auth: access denied: read by client \"ops-c\", user \"ops\": client: no session; "
        "rule: a client without a session only subscribes; topic \"" + std::string(status_topic) + "\"",
    };
    EXPECT_EQ(joined(plugin_lines()), joined(expected));
    for (const bx_test::logged_line& line : bx_test::logged_lines()) {
        EXPECT_EQ(line.level, MOSQ_LOG_NOTICE) << line.text;
    }
}

TEST_F(PluginLogTest, AllAddsAcceptedLoginsLoadsAndTheIdentity) {
    set_service_server_id("0a1b2c3d");
    snapshot_ += "# a comment\nf ops typo\nX nobody x\n";
    start(snapshot_, std::nullopt, {}, {{"log", "all"}});
    EXPECT_EQ(bx_test::broker_login(client_handle(2), "alice", "pw-of-alice", "alice-c"), 0);
    // The path as the log quotes it: a Windows path's backslashes doubled.
    std::string quoted_path = "\"";
    for (char c : snapshot_path_) quoted_path += c == '\\' ? std::string("\\\\") : std::string(1, c);
    quoted_path += "\"";
    const std::vector<std::string> lines = plugin_lines();
    // Init loads the file; the first poll finds the version init read and
    // loads nothing.
    ASSERT_EQ(lines.size(), 3u) << joined(lines);
    EXPECT_EQ(lines[0].rfind("bx_auth: snapshot " + quoted_path +
                                 " loaded: 2 F, 1 X, 0 R, 0 S, 1 K lines; TS mark present; "
                                 "2 lines ignored (line 7, line 8); 0 users with a changed key; ",
                             0),
              0u)
        << lines[0];
    EXPECT_EQ(lines[0].substr(lines[0].size() - 3), " ms") << lines[0];
    EXPECT_EQ(lines[1], "bx_auth: server identity \"0a1b2c3d\" learnt from the auth service");
    EXPECT_EQ(lines[2], "bx_auth: login accepted: user \"alice\", client \"alice-c\", address \"127.0.0.1\"");
    for (const bx_test::logged_line& line : bx_test::logged_lines()) {
        EXPECT_EQ(line.level, MOSQ_LOG_INFO) << line.text;
    }
}

TEST_F(PluginLogTest, NoPasswordInAnyLine) {
    start_logging("all");
    refuse_deny_and_revoke();
    stop();
    // A service that cannot be reached refuses too.
    start(snapshot_, "0a1b2c3d", {}, {{"log", "all"}, {"auth_port", std::to_string(bx_test::unused_port())}});
    EXPECT_EQ(bx_test::broker_login(client_handle(4), "alice", "pw-of-alice", "alice-c"), 11);
    const std::string all = joined(plugin_lines());
    EXPECT_NE(all.find("the auth service could not be reached"), std::string::npos) << all;
    EXPECT_NE(all.find("revoked: user \"ops\""), std::string::npos) << all;
    for (const char* password : {"pw-of-mallory", "pw-of-alice", "pw-of-ops", "password"}) {
        EXPECT_EQ(all.find(password), std::string::npos) << password << " in\n" << all;
    }
}

TEST_F(PluginLogTest, UnknownValueWarnsOnceAndLogsNothing) {
    start_logging("Refusals");
    refuse_deny_and_revoke();
    const std::vector<bx_test::logged_line> lines = bx_test::logged_lines();
    ASSERT_EQ(lines.size(), 1u) << joined(plugin_lines());
    EXPECT_EQ(lines[0].level, MOSQ_LOG_WARNING);
    EXPECT_EQ(lines[0].text, "bx_auth: the option log has an unknown value \"Refusals\"; nothing is logged "
                             "(the values are off, refusals and all)");
}

// Client texts cannot break or forge a line.
TEST_F(PluginLogTest, ClientTextsAreEscaped) {
    start_logging("refusals");
    EXPECT_EQ(bx_test::broker_login(client_handle(1), "eve\nbx_auth: login accepted", "pw", "id\"x"), 11);
    EXPECT_EQ(check_access(client_handle(1), wr, "a/\r\nb"), denied);
    const std::vector<std::string> lines = plugin_lines();
    ASSERT_EQ(lines.size(), 2u) << joined(lines);
    EXPECT_EQ(lines[0], "bx_auth: login refused: user \"eve\\x0abx_auth: login accepted\", client \"id\\\"x\", "
                        "address \"127.0.0.1\": the auth service answered 401");
    EXPECT_EQ(lines[1], "bx_auth: access denied: write by client \"id\\\"x\", user \"eve\\x0abx_auth: login "
                        "accepted\": client: no session; rule: a client without a session only subscribes; topic \"a/\\x0d\\x0ab\"");
}

TEST_F(PluginLogTest, FloodOfDenialsIsHeldToAHundredLinesASecond) {
    start_logging("refusals");
    struct mosquitto* alice = client_handle(2);
    ASSERT_EQ(bx_test::broker_login(alice, "alice", "pw", "alice-c"), 0);
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(check_access(alice, rd, internal_log), denied);
    EXPECT_EQ(plugin_lines().size(), 100u);
    clock_.advance_tick(1000);
    ASSERT_EQ(check_access(alice, rd, internal_log), denied);
    std::vector<std::string> lines = plugin_lines();
    ASSERT_EQ(lines.size(), 102u);
    EXPECT_EQ(lines[100], "bx_auth: 900 lines held back: at most 100 lines a second are written");
    for (int i = 0; i < 50; ++i) ASSERT_EQ(check_access(alice, rd, internal_log), denied);
    for (int i = 0; i < 50; ++i) ASSERT_EQ(check_access(alice, rd, internal_log), denied);
    stop();
    lines = plugin_lines();
    ASSERT_EQ(lines.size(), 202u) << "the count still held back is written at shut-down";
    EXPECT_EQ(lines.back(), "bx_auth: 1 line held back: at most 100 lines a second are written");
}

// While the log is on, a denial is never answered from a session's cache,
// not even one cached while it was off: each of the same denial, asked
// again and again through either module's check, has its own line, and the
// allowances between them stay cached.
TEST_F(PluginLogTest, EveryRepeatedDenialHasItsLineThroughEitherModulesCheck) {
    const auto ticked = [](struct mosquitto* client, int access, const char* topic) {
        bx::access_kind kind{};
        EXPECT_TRUE(bx::access_kind_from_broker(access, &kind));
        return bx::access_result(bx::ticked_access_check(kind, client, topic));
    };
    struct check_path {
        const char* name;
        int (*check)(struct mosquitto*, int, const char*);
    };
    const check_path paths[] = {{"version 4 entry point", check_access}, {"version 5 check", ticked}};
    for (const check_path& path : paths) {
        SCOPED_TRACE(path.name);
        bx_test::reset_fake_broker();
        start_logging("refusals");
        struct mosquitto* alice = client_handle(2);
        ASSERT_EQ(bx_test::broker_login(alice, "alice", "pw", "alice-c"), 0);
        const uint64_t cached_before = bx::g_plugin.metrics.checks.cached.load();
        // With the log off the denial is cached; the setting changes only
        // at start, so it is turned on here by hand: the cached denial must
        // not answer from now on.
        bx::g_plugin.log.setting.store(bx::log_setting::off);
        ASSERT_EQ(path.check(alice, rd, internal_log), denied);
        ASSERT_EQ(path.check(alice, rd, internal_log), denied);
        ASSERT_EQ(bx::g_plugin.metrics.checks.cached.load(), cached_before + 1) << "the denial is cached";
        bx::g_plugin.log.setting.store(bx::log_setting::refusals);
        for (int i = 0; i < 5; ++i) {
            ASSERT_EQ(path.check(alice, rd, internal_log), denied);
            ASSERT_EQ(path.check(alice, rd, "brixalert/0a1b2c3d/logs/public/x"), allowed);
        }
        const std::vector<std::string> lines = plugin_lines();
        EXPECT_EQ(lines.size(), 5u) << joined(lines);
        for (const std::string& line : lines) {
            EXPECT_NE(line.find("access denied: read by client \"alice-c\""), std::string::npos) << line;
        }
        EXPECT_EQ(bx::g_plugin.metrics.checks.cached.load(), cached_before + 1 + 4) << "only the allowance is cached";
        stop();
    }
}

}  // namespace
