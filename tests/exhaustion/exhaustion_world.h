// The plugin set up as a broker runs it, for the allocation sweep: a
// loopback auth service that knows a fixed set of users, a snapshot file
// with every record kind, and one client handle per user. Header only; the
// service lives for the whole test program.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "plugin/broker_api.h"
#include "support/auth_fixture.h"
#include "support/fake_broker.h"
#include "support/plugin_harness.h"
#include "support/snapshot_file.h"

namespace bx_test::exhaustion {

inline constexpr const char* server_id = "0a1b2c3d";
inline constexpr uint64_t start_tick = 1000000;
inline constexpr int64_t login_calendar = 1700000000;
inline constexpr int64_t first_mtime = login_calendar - 1000;
inline constexpr int64_t second_mtime = login_calendar + 100;

// Every record kind: grants with alternations and exclusions, rules with
// captures, key topics, credential keys and the TS mark.
inline const char* const first_snapshot =
    "# users, rules, key topics and credential keys\n"
    "F plain logs.public.* logs.private.x pings.private.* states.room.* actions.private feed.news.* "
    "feed.rule.*\n"
    "X plain logs.public.[secret|hidden] feed.rule.z\n"
    "F scoped relay.[sc1|sc2].states.* relay.sc1.logs.private.*\n"
    "F star *\n"
    "F plugin_key_k *\n"
    "R 4 brixview/+/feed/news/+ feed.news.{1}\n"
    "R -1 brixview/+/feed/rule/+ feed.rule.{1} public\n"
    "S plugin_key_k brixview/+/feed/# brixalert/+/logs/#\n"
    "K plain key-plain\n"
    "K scoped key-scoped\n"
    "K star key-star\n"
    "TS 1\n";

// The rewrite: plain's key changed, scoped's key gone, star's key kept.
inline const char* const second_snapshot =
    "F plain logs.public.*\n"
    "F scoped relay.sc1.logs.private.*\n"
    "F star *\n"
    "R -1 brixview/+/feed/rule/+ feed.rule.{1} public\n"
    "S plugin_key_k brixalert/+/logs/#\n"
    "K plain key-plain-2\n"
    "K star key-star\n"
    "TS 2\n";

inline const std::string& snapshot_path() {
    static const std::string path = scratch_path("exhaustion_snapshot.txt");
    return path;
}

inline auth_reply answer_for(const auth_request& request) {
    if (request.path == "/internal/server_id") return http_reply(200, "{\"server_id\":\"0a1b2c3d\"}");
    static const std::map<std::string, std::string> answers = {
        {"full", "{\"features\":\"alpha  beta topic_id=T9 feed.*\",\"topic_id\":\"X1\","
                 "\"scope_sid\":\"SC1\",\"publish_sid\":\"P1\"}"},
        {"former", "{\"features\":\"old1 old2\",\"topic_id\":\"OLD\"}"},
        {"plain", "{\"features\":\"alpha topic_id=T7 beta\",\"topic_id\":\"X7\"}"},
        {"star", "{\"features\":\"*\"}"},
        {"scoped", "{\"features\":\"view\",\"scope_sid\":\"sc1\"}"},
        {"publisher", "{\"publish_sid\":\"p1\"}"},
        {"plugin_key_k", "{\"features\":\"k\"}"},
    };
    auto found = answers.find(string_member(request.body, "username"));
    if (found == answers.end()) return http_reply(401, "{}");
    return http_reply(200, found->second);
}

inline auth_fixture& service() {
    static auth_fixture fixture;
    static const bool started = [] {
        fixture.on_request(answer_for);
        return fixture.start();
    }();
    (void)started;
    return fixture;
}

// A distinct, never dereferenced client handle per user.
inline struct mosquitto* client_of(const std::string& username) {
    static const std::map<std::string, uintptr_t> numbers = {
        {"full", 1}, {"former", 1}, {"plain", 2}, {"star", 3}, {"scoped", 4},
        {"publisher", 5}, {"plugin_key_k", 6}, {"nobody", 7}};
    auto found = numbers.find(username);
    uintptr_t number = found != numbers.end() ? found->second : 99;
    return reinterpret_cast<struct mosquitto*>(0x10000 + number * 64);
}

inline int log_in(const std::string& username, const std::string& client_name = "") {
    return broker_login(client_of(client_name.empty() ? username : client_name), username.c_str(), "secret");
}

inline int check(int access, const std::string& username, const char* topic) {
    mosquitto_acl_msg message{};
    message.topic = topic;
    return mosquitto_auth_acl_check(nullptr, access, client_of(username), &message);
}

inline option_pairs plugin_options() {
    return {{"auth_host", "127.0.0.1"},
            {"auth_port", std::to_string(service().port())},
            {"snapshot_path", snapshot_path()},
            {"protected_prefix", "brixview/feed/internal"},
            {"protected_prefix", "brixalert/never"},
            // Every path logs too: a denial is then decided again to name
            // its step, and that run meets the failing allocations as well.
            {"log", "all"}};
}

}  // namespace bx_test::exhaustion
