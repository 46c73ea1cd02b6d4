// The world of the concurrency stress test: users with steady and rotating
// credential keys, the loopback auth service that knows them, the snapshot
// text of each rewrite, and the client handles the threads share.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "plugin/broker_api.h"
#include "support/auth_fixture.h"
#include "support/fake_broker.h"
#include "support/plugin_harness.h"

namespace bx_test::stress {

inline constexpr const char* server_id = "0a1b2c3d";

// Users whose key changes with every rewrite. "late" logs in only at the
// end; "ghost" is refused by the service and never has a session.
inline const std::vector<std::string> rotating_users = {"rot1", "rot2", "rot3", "late", "ghost"};
// Users whose key never changes: they must never be kicked.
inline const std::vector<std::string> steady_users = {"steady", "scoped", "publisher", "plugin_key_s"};

// The snapshot of rewrite `version`: the grants and rules never change,
// the rotating users' keys do.
inline std::string snapshot_text(int version) {
    std::string text =
        "F steady logs.public.* logs.private.x pings.private.* states.room.* actions.private feed.news.*\n"
        "X steady logs.public.[secret|hidden]\n"
        "F scoped relay.[sc1|sc2].states.* relay.sc1.logs.*\n"
        "F plugin_key_s *\n"
        "R 4 brixview/+/feed/news/+ feed.news.{1}\n"
        "R -1 brixview/+/feed/rule/+ feed.rule.{1} public\n"
        "S plugin_key_s brixview/+/feed/# brixalert/+/logs/#\n";
    for (const auto& user : rotating_users) text += "F " + user + " *\n";
    for (const auto& user : steady_users) text += "K " + user + " key-" + user + "\n";
    for (const auto& user : rotating_users) {
        text += "K " + user + " key-" + user + "-" + std::to_string(version) + "\n";
    }
    // A line whose length varies, so rewrites differ in size too.
    text += "# " + std::string(static_cast<size_t>(version % 97) * 7, 'p') + "\n";
    text += "TS " + std::to_string(version) + "\n";
    return text;
}

inline auth_reply answer_for(const auth_request& request) {
    if (request.path == "/internal/server_id") return http_reply(200, "{\"server_id\":\"0a1b2c3d\"}");
    static const std::map<std::string, std::string> answers = {
        {"steady", "{\"features\":\"alpha topic_id=T7 beta\",\"topic_id\":\"X7\"}"},
        {"scoped", "{\"features\":\"view\",\"scope_sid\":\"sc1\"}"},
        {"publisher", "{\"publish_sid\":\"p1\"}"},
        {"plugin_key_s", "{\"features\":\"k\"}"},
        {"rot1", "{\"features\":\"*\",\"topic_id\":\"R1\"}"},
        {"rot2", "{\"features\":\"feed.*\"}"},
        {"rot3", "{\"features\":\"\",\"topic_id\":\"R3\"}"},
        {"late", "{\"features\":\"*\"}"},
    };
    if (string_member(request.body, "password") == "bad") return http_reply(401, "{}");
    auto found = answers.find(string_member(request.body, "username"));
    if (found == answers.end()) return http_reply(401, "{}");
    return http_reply(200, found->second);
}

// A distinct, never dereferenced client handle for each number.
inline struct mosquitto* handle(uintptr_t number) {
    return reinterpret_cast<struct mosquitto*>(0x20000 + number * 64);
}

inline int log_in(struct mosquitto* client, const std::string& username, const char* password = "secret") {
    return broker_login(client, username.c_str(), password);
}

inline int check(int access, struct mosquitto* client, const char* topic) {
    mosquitto_acl_msg message{};
    message.topic = topic;
    return mosquitto_auth_acl_check(nullptr, access, client, &message);
}

// An access whose answer cannot change during the run: the user's grants,
// features and key stay the same and only accepted logins touch its handle.
struct steady_access {
    const char* user;
    int access;
    const char* topic;
};

// Every topic family, for the steady users and a client without a session.
inline const std::vector<steady_access> steady_accesses = {
    {"publisher", 2, "inbox/p1/x"},
    {"publisher", 1, "inbox/p1/x"},
    {"scoped", 1, "brixalert/sc1/logs/public/x"},
    {"scoped", 4, "brixalert/+/logs/private/+"},
    {"scoped", 1, "brixview/sc1/states/a/b"},
    {"steady", 1, "brixalert/0a1b2c3d/logs/public/x"},
    {"steady", 1, "brixalert/0a1b2c3d/logs/public/secret"},
    {"steady", 1, "brixalert/logs/private/x"},
    {"steady", 1, "brixalert/0a1b2c3d/ping/private/y"},
    {"steady", 1, "brixalert/0a1b2c3d/actions/private"},
    {"steady", 2, "brixalert/0a1b2c3d/actions/T7/response"},
    {"steady", 4, "brixview/0a1b2c3d/feed/news/sport"},
    {"steady", 1, "brixview/0a1b2c3d/feed/rule/z"},
    {"steady", 4, "brixview/+/feed/internal/x"},
    {"steady", 1, "brixview/+/feed/internal/x"},
    {"steady", 4, "brixview/+/feed/private/x"},
    {"steady", 1, "brixview/0a1b2c3d/states/room/temp"},
    {"steady", 1, "brixview/0a1b2c3d/status"},
    {"steady", 1, "brixalert/0a1b2c3e/logs/public/x"},
    {"plugin_key_s", 1, "brixalert/0a1b2c3d/logs/public/k"},
    {"plugin_key_s", 4, "brixalert/0a1b2c3d/heartbeat"},
    {"nobody", 4, "brixalert/0a1b2c3d/logs/public"},
    {"nobody", 1, "brixalert/0a1b2c3d/logs/public/x"},
};

}  // namespace bx_test::stress
