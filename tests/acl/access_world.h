// The world an access check test runs in: the loopback auth service with
// one account per username, a snapshot file written by the test, the
// plugin started with it, logins of fake client handles, and the check
// through the broker entry point. Header-only, shared by the access tests.
#pragma once

#include <gtest/gtest.h>

#if defined(_WIN32)
#include <sys/utime.h>
#else
#include <utime.h>
#endif

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "plugin/broker_api.h"

#include "support/auth_fixture.h"
#include "support/fake_broker.h"
#include "support/plugin_harness.h"
#include "support/snapshot_file.h"
#include "util/alloc.h"

namespace acl_test {

// Gives the file at `path` the modification time `seconds`.
inline bool set_mtime(const std::string& path, int64_t seconds) {
#if defined(_WIN32)
    struct _utimbuf times {};
    times.actime = static_cast<time_t>(seconds);
    times.modtime = static_cast<time_t>(seconds);
    return _utime(path.c_str(), &times) == 0;
#else
    struct utimbuf times {};
    times.actime = static_cast<time_t>(seconds);
    times.modtime = static_cast<time_t>(seconds);
    return utime(path.c_str(), &times) == 0;
#endif
}

inline constexpr int rd = 1;
inline constexpr int wr = 2;
inline constexpr int sub = 4;
inline constexpr int allowed = 0;
inline constexpr int denied = 12;

inline const char* kind_name(int access) {
    switch (access) {
    case rd: return "read";
    case wr: return "write";
    case sub: return "subscribe";
    default: return "other";
    }
}

// What the auth service answers for a username at login. A field left
// empty is left out of the answer; `features` unset means no "features"
// member at all.
struct account {
    std::optional<std::string> features;
    std::string topic_id;
    std::string scope_sid;
    std::string publish_sid;
};

inline std::string json_answer(const account& a) {
    std::string body = "{";
    auto add = [&body](const char* key, const std::string& value) {
        if (body.size() > 1) body += ",";
        body += "\"" + std::string(key) + "\":\"" + value + "\"";
    };
    if (a.features) add("features", *a.features);
    if (!a.topic_id.empty()) add("topic_id", a.topic_id);
    if (!a.scope_sid.empty()) add("scope_sid", a.scope_sid);
    if (!a.publish_sid.empty()) add("publish_sid", a.publish_sid);
    return body + "}";
}

// A distinct opaque client handle per number; never dereferenced.
inline struct mosquitto* client_handle(int number) {
    static char handles[64];
    return reinterpret_cast<struct mosquitto*>(&handles[number % 64]);
}

// One row of a decision table: who asks, how, which topic, and the answer.
struct access_case {
    std::string who;  // a label naming the client
    int access;
    std::string topic;
    int expected;
};

inline int check_access(struct mosquitto* client, int access, const char* topic) {
    mosquitto_acl_msg message{};
    message.topic = topic;
    return mosquitto_auth_acl_check(nullptr, access, client, &message);
}

class access_world : public ::testing::Test {
protected:
    void SetUp() override {
        live_at_start_ = bx::alloc_testing::live_blocks();
        ASSERT_TRUE(auth_.start());
        auth_.on_request([this](const bx_test::auth_request& request) { return answer(request); });
        snapshot_path_ = ::testing::TempDir() + "bx_acl_" +
                         ::testing::UnitTest::GetInstance()->current_test_info()->test_suite_name() + "_" +
                         ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".txt";
    }

    void TearDown() override {
        if (started_) bx_test::cleanup_plugin();
        auth_.stop();
        std::remove(snapshot_path_.c_str());
        EXPECT_EQ(bx::alloc_testing::live_blocks(), live_at_start_) << "heap blocks left behind";
    }

    // Registers what the auth service answers for `username`.
    void add_account(const std::string& username, const account& a) {
        std::lock_guard<std::mutex> hold(accounts_mutex_);
        accounts_[username] = a;
    }
    void set_service_server_id(const std::string& id) {
        std::lock_guard<std::mutex> hold(accounts_mutex_);
        service_server_id_ = id;
    }

    // Writes the snapshot and starts the plugin with it. `server_id`
    // unset leaves the identity to the auth service.
    void start(const std::string& snapshot_text, std::optional<std::string> server_id = "0a1b2c3d",
               const std::vector<std::string>& prefixes = {}, const bx_test::option_pairs& more_options = {}) {
        {
            std::ofstream file(snapshot_path_, std::ios::trunc);
            file << snapshot_text;
        }
        bx_test::option_pairs options{{"auth_host", "127.0.0.1"},
                                      {"auth_port", std::to_string(auth_.port())},
                                      {"snapshot_path", snapshot_path_}};
        if (server_id) options.emplace_back("server_id", *server_id);
        for (const std::string& prefix : prefixes) options.emplace_back("protected_prefix", prefix);
        options.insert(options.end(), more_options.begin(), more_options.end());
        ASSERT_EQ(bx_test::init_plugin(options), 0);
        started_ = true;
    }

    // Sets the snapshot file's modification time (seconds).
    void set_file_mtime(int64_t seconds) {
        ASSERT_TRUE(set_mtime(snapshot_path_, seconds));
    }

    // Replaces the snapshot file's text and gives it a new modification
    // time. The new file is renamed into place, as its writer does, so a
    // reload never sees it half-written.
    void rewrite_snapshot(const std::string& snapshot_text, int64_t mtime_seconds) {
        const std::string staging = snapshot_path_ + ".new";
        {
            std::ofstream file(staging, std::ios::trunc);
            file << snapshot_text;
        }
        ASSERT_TRUE(set_mtime(staging, mtime_seconds));
        ASSERT_TRUE(bx_test::replace_file(staging, snapshot_path_)) << "cannot replace " << snapshot_path_;
    }

    // Stops the plugin, so one test can start it again differently.
    void stop() {
        if (started_) bx_test::cleanup_plugin();
        started_ = false;
    }

    // A real login of the handle through the broker entry point.
    struct mosquitto* login(int number, const std::string& username) {
        struct mosquitto* client = client_handle(number);
        int result = bx_test::broker_login(client, username.c_str(), "secret");
        EXPECT_EQ(result, 0) << "login of " << username;
        return client;
    }

    // Runs every case through the broker entry point; a failure names it.
    void expect_cases(const std::map<std::string, struct mosquitto*>& clients,
                      const std::vector<access_case>& cases) {
        for (const access_case& c : cases) {
            auto client = clients.find(c.who);
            ASSERT_NE(client, clients.end()) << "no client labelled " << c.who;
            EXPECT_EQ(check_access(client->second, c.access, c.topic.c_str()), c.expected)
                << c.who << " " << kind_name(c.access) << " '" << c.topic << "'";
        }
    }

    bx_test::auth_fixture auth_;
    std::string snapshot_path_;
    bool started_ = false;

private:
    bx_test::auth_reply answer(const bx_test::auth_request& request) {
        std::lock_guard<std::mutex> hold(accounts_mutex_);
        if (request.path == "/internal/server_id") {
            if (service_server_id_.empty()) return bx_test::http_reply(404);
            return bx_test::http_reply(200, "{\"server_id\":\"" + service_server_id_ + "\"}");
        }
        if (request.path != "/internal/auth") return bx_test::http_reply(404);
        auto found = accounts_.find(bx_test::string_member(request.body, "username"));
        if (found == accounts_.end()) return bx_test::http_reply(401);
        return bx_test::http_reply(200, json_answer(found->second));
    }

    std::mutex accounts_mutex_;
    std::map<std::string, account> accounts_;
    std::string service_server_id_;
    long live_at_start_ = 0;
};

}  // namespace acl_test
