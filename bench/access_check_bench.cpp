// Cost of one access check for typical topics, single-threaded, with a
// small snapshot and a few hundred sessions in the table. Prints
// nanoseconds per check for each topic kind.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "plugin/broker_api.h"

#include "plugin/plugin_state.h"
#include "session/session_table.h"
#include "util/text.h"

// The broker functions the plugin looks up in its host; the benchmark is
// the host here.
extern "C" {
__attribute__((visibility("default"))) int mosquitto_kick_client_by_username(const char*, bool) { return 0; }
__attribute__((visibility("default"))) const char* mosquitto_client_address(const struct mosquitto*) {
    return "127.0.0.1";
}
}

namespace {

char handles[512];

void fill_session(int number, const char* username, const char* features, const char* topic_id,
                  const char* scope_sid) {
    bx::lock_guard hold(bx::g_plugin.sessions_lock);
    bx::client_session* record = bx::claim_session(bx::g_plugin.sessions, &handles[number]);
    if (record == nullptr) return;
    record->client = &handles[number];
    bx::copy_text(record->username, username);
    bx::copy_text(record->topic_id, topic_id);
    bx::copy_text(record->scope_sid, scope_sid);
    record->publish_sid[0] = '\0';
    record->features_absent = 0;
    bx::string_list_release(record->features);
    if (features[0] != '\0') bx::string_list_append(record->features, features);
    record->in_use = 1;
    bx::stamp_session(bx::g_plugin.sessions, *record);
}

struct bench_case {
    const char* label;
    int client;
    int access;
    const char* topic;
};

}  // namespace

int main() {
    std::string path = "/tmp/bx_access_check_bench_snapshot.txt";
    if (FILE* file = std::fopen(path.c_str(), "w")) {
        std::fputs("R 1 brixview/+/feed/+/+ feed.{1}.{2} public\n", file);
        for (int i = 0; i < 200; ++i) std::fprintf(file, "F user%d logs.public.* states.a.b feed.news.*\n", i);
        std::fputs("F scoper relay.sc1.logs.private.x\n", file);
        std::fclose(file);
    }
    std::string port = "1";
    mosquitto_opt options[] = {{const_cast<char*>("snapshot_path"), path.data()},
                               {const_cast<char*>("server_id"), const_cast<char*>("0a1b2c3d")},
                               {const_cast<char*>("auth_port"), port.data()},
                               {const_cast<char*>("protected_prefix"), const_cast<char*>("brixview/feed/internal")}};
    void* user_data = nullptr;
    if (mosquitto_auth_plugin_init(&user_data, options, 4) != 0) return 1;
    for (int i = 0; i < 300; ++i) {
        std::string name = "user" + std::to_string(i % 200);
        fill_session(i, name.c_str(), "", "T1", "");
    }
    fill_session(300, "user199", "", "T1", "");
    fill_session(301, "scoper", "", "", "sc1");

    const bench_case cases[] = {
        {"no session, subscribe status", 400, 4, "brixview/0a1b2c3d/status"},
        {"logged in, read heartbeat", 300, 1, "brixalert/0a1b2c3d/heartbeat"},
        {"logged in, read public log", 300, 1, "brixalert/0a1b2c3d/logs/public/x"},
        {"logged in, read states", 300, 1, "brixview/0a1b2c3d/states/a/b"},
        {"logged in, read feed by rule", 300, 1, "brixview/0a1b2c3d/feed/news/sport"},
        {"logged in, read protected feed", 300, 1, "brixview/0a1b2c3d/feed/internal/x/y"},
        {"scope sid, read private log", 301, 1, "brixalert/sc1/logs/private/x"},
    };
    const int rounds = 200000;
    for (const bench_case& c : cases) {
        mosquitto_acl_msg message{};
        message.topic = c.topic;
        auto* client = reinterpret_cast<struct mosquitto*>(&handles[c.client]);
        int allowed = 0;
        auto begin = std::chrono::steady_clock::now();
        for (int i = 0; i < rounds; ++i) allowed += mosquitto_auth_acl_check(nullptr, c.access, client, &message) == 0;
        auto elapsed = std::chrono::steady_clock::now() - begin;
        double ns = std::chrono::duration<double, std::nano>(elapsed).count() / rounds;
        std::printf("%-34s %8.0f ns/check  (%s)\n", c.label, ns, allowed == rounds ? "allowed" : "denied");
    }
    mosquitto_auth_plugin_cleanup(nullptr, nullptr, 0);
    std::remove(path.c_str());
    return 0;
}
