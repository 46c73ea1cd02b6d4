// The access check benchmark's plugin world; see the header.
#include "check_world.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "plugin/access_check.h"
#include "plugin/broker_api.h"
#include "plugin/broker_codes.h"
#include "plugin/plugin_state.h"
#include "session/session_table.h"
#include "util/alloc.h"
#include "util/text.h"

namespace bx_bench {
namespace {

// The last three handle numbers belong to the checked clients, so enter_world never runs with
// fewer sessions than this.
constexpr int checked_sessions = 3;
// Handle number max_sessions is the no_session client. The vectors hold one slot past it, so that
// handle stays a valid index that no session is ever filled for.
constexpr int max_sessions = 65536;

// One byte per possible client: the broker's handles are only compared.
std::vector<char> handles(max_sessions + 1);
// What the broker reports for each handle: the username of its session.
std::vector<std::string> reported_usernames(max_sessions + 1);
// Every handle reports the same client id; only the username tells sessions apart.
constexpr const char* reported_client_id = "bench-client";

// Zero means no world is up; leave_world returns early on it, and enter_world compares it against
// the requested size.
int world_sessions = 0;
int world_users = 0;
std::string snapshot_path;

// For example, 8 gives "user0000008"; 32 bytes hold any int in that format.
std::string user_name(int number) {
    char name[32];
    std::snprintf(name, sizeof name, "user%07d", number);
    return name;
}

// Every user has an F line with four patterns and a K line; every fourth
// an X line, every tenth a plugin-key S line. A fixed set of access rules,
// the one the feed read goes through last. The checked users come last.
bool write_snapshot(const std::string& path, int users) {
    std::FILE* out = std::fopen(path.c_str(), "w");
    if (out == nullptr) return false;
    std::fputs("# generated for the access check benchmark\n", out);
    // Seven weather rules come before the general feed rule, so a feed read that matches none of
    // them reaches the catch-all only after testing all seven.
    for (int rule = 0; rule < 7; ++rule) {
        std::fprintf(out, "R 1 brixview/+/feed/weather%d/+ feed.weather%d.{2}\n", rule, rule);
    }
    std::fputs("R 1 brixview/+/feed/+/+ feed.{1}.{2} public\n", out);
    // The loop stops two short because the last two names get the special F and X lines written
    // below.
    for (int user = 0; user + 2 < users; ++user) {
        std::string name = user_name(user);
        std::fprintf(out, "F %s logs.public.* feed.%d.* states.device%d.* actions.run.%d\n", name.c_str(),
                     user % 977, user, user % 31);
        if (user % 4 == 0) std::fprintf(out, "X %s feed.%d.secret\n", name.c_str(), user % 977);
        if (user % 10 == 0) std::fprintf(out, "S plugin_key_%07d brixview/+/feed/%d/#\n", user, user);
        // The key values come from unsigned multiplication, which wraps, so each stays within 32
        // bits.
        std::fprintf(out, "K %s %016x%016x\n", name.c_str(), user * 2654435761u, user * 40503u);
    }
    // users-2 is the scope_sid session's user; users-1 is shared by the publish_sid and plain_user
    // sessions.
    std::fprintf(out, "F %s relay.sc1.logs.private.*\n", user_name(users - 2).c_str());
    std::fprintf(out, "F %s logs.public.* logs.private.* states.a.* feed.news.*\n", user_name(users - 1).c_str());
    std::fprintf(out, "X %s logs.private.secret\n", user_name(users - 1).c_str());
    std::fputs("TS 1700000000\n", out);
    // fclose flushes, so a write error that only shows at flush still returns false.
    return std::fclose(out) == 0;
}

// With 3 sessions, plain_user is handle 2, publish_sid handle 1, and scope_sid handle 0.
int handle_number(world_client client) {
    switch (client) {
        case world_client::plain_user: return world_sessions - 1;
        case world_client::publish_sid: return world_sessions - 2;
        case world_client::scope_sid: return world_sessions - 3;
        case world_client::no_session: break;
    }
    return max_sessions;
}

}  // namespace

void fill_session(int number, const std::string& username, const char* features, const char* scope_sid,
                  const char* publish_sid) {
    // The session table belongs to the plugin, so it is changed only under its lock, as a login
    // would change it.
    bx::lock_guard hold(bx::g_plugin.sessions_lock);
    // Records are keyed by the handle's address. When none can be claimed, the fill is dropped and
    // reported nowhere.
    bx::client_session* record = bx::claim_session(bx::g_plugin.sessions, &handles[number]);
    if (record == nullptr) return;
    record->client = &handles[number];
    // Refilling a record that is already claimed replaces its previous client id copy.
    bx::mem_free(record->client_id);
    record->client_id = bx::mem_strdup(reported_client_id);
    // This runs before stamping, so mosquitto_client_username already reports the new name when
    // the plugin next asks.
    reported_usernames[static_cast<size_t>(number)] = username;
    bx::copy_text(record->username, username.c_str());
    bx::copy_text(record->topic_id, "T1");
    bx::copy_text(record->scope_sid, scope_sid);
    bx::copy_text(record->publish_sid, publish_sid);
    record->features_absent = 0;
    bx::string_list_release(record->features);
    // An empty features string leaves the list released and empty.
    if (features[0] != '\0') bx::string_list_append(record->features, features);
    record->login_time = bx::calendar_seconds();
    record->in_use = 1;
    // Stamping comes last, once every field holds its new value.
    bx::stamp_session(bx::g_plugin.sessions, *record);
}

bool enter_world(int sessions, int users) {
    if (sessions < checked_sessions) sessions = checked_sessions;
    if (sessions > max_sessions) sessions = max_sessions;
    // At least 2, because the checked sessions use user_name(users - 2) and user_name(users - 1).
    if (users < 2) users = 2;
    // Only a change of size restarts the plugin and rewrites the file.
    if (sessions == world_sessions && users == world_users) return true;
    leave_world();

    snapshot_path = "/tmp/bx_check_world_" + std::to_string(users) + ".txt";
    if (!write_snapshot(snapshot_path, users)) return false;
    std::string port = "1";
    // BX_BENCH_LOG sets the plugin's log option (off, refusals or all).
    const char* log_setting = std::getenv("BX_BENCH_LOG");
    std::string log_value = log_setting != nullptr ? log_setting : "off";
    // BX_BENCH_METRICS sets the plugin's metrics_interval option (seconds).
    const char* metrics_setting = std::getenv("BX_BENCH_METRICS");
    std::string metrics_value = metrics_setting != nullptr ? metrics_setting : "0";
    mosquitto_opt options[] = {{const_cast<char*>("snapshot_path"), snapshot_path.data()},
                               {const_cast<char*>("server_id"), const_cast<char*>(world_server_id)},
                               {const_cast<char*>("auth_port"), port.data()},
                               {const_cast<char*>("protected_prefix"), const_cast<char*>("brixview/feed/internal")},
                               {const_cast<char*>("log"), log_value.data()},
                               {const_cast<char*>("metrics_interval"), metrics_value.data()}};
    void* user_data = nullptr;
    // The count must equal the number of entries in options.
    if (mosquitto_auth_plugin_init(&user_data, options, 6) != 0) return false;
    world_sessions = sessions;
    world_users = users;

    // Filler names wrap over the users. For example, with 5 sessions and 10 users, handles 0 and 1
    // get user0000000 and user0000001.
    for (int number = 0; number < sessions - checked_sessions; ++number) {
        fill_session(number, user_name(number % users), "", "", "");
    }
    // The checked sessions take the last three handles, which matches handle_number.
    fill_session(sessions - 3, user_name(users - 2), "", "sc1", "");
    fill_session(sessions - 2, user_name(users - 1), "", "", "P1");
    fill_session(sessions - 1, user_name(users - 1), "feed.private", "", "");
    // The first check after start-up reads the file once more; let that
    // happen here rather than inside a measurement.
    world_check(world_client::plain_user, MOSQ_ACL_READ, "brixalert/heartbeat");
    return true;
}

void leave_world() {
    if (world_sessions == 0) return;
    mosquitto_auth_plugin_cleanup(nullptr, nullptr, 0);
    std::remove(snapshot_path.c_str());
    world_sessions = 0;
    world_users = 0;
}

struct mosquitto* world_handle(world_client client) {
    // The byte's address stands in for the broker's client pointer; it is never dereferenced as a
    // mosquitto.
    return reinterpret_cast<struct mosquitto*>(&handles[handle_number(client)]);
}

const char* world_reported_client_id(const struct mosquitto* client) {
    return client != nullptr ? reported_client_id : nullptr;
}

const char* world_reported_username(const struct mosquitto* client) {
    const char* first = handles.data();
    const char* handle = reinterpret_cast<const char*>(client);
    // A pointer outside the handle bytes is not one of the world's handles, so it reports no
    // username.
    if (handle < first || handle >= first + handles.size()) return nullptr;
    const std::string& username = reported_usernames[static_cast<size_t>(handle - first)];
    // A handle whose session was never filled has an empty name and reports null, like a client
    // without a username.
    return username.empty() ? nullptr : username.c_str();
}

int world_check(world_client client, int access, const char* topic) {
    // Only the topic is set; the rest of the message stays zeroed, and the topic may be null.
    mosquitto_acl_msg message{};
    message.topic = topic;
    return mosquitto_auth_acl_check(nullptr, access, world_handle(client), &message);
}

int world_ticked_check(world_client client, int access, const char* topic) {
    bx::access_kind kind{};
    // Access codes the module does not know, such as 0, 8 or -1, are denied here without reaching
    // the module's check.
    if (!bx::access_kind_from_broker(access, &kind)) return bx::result_access_denied;
    return bx::ticked_access_result(kind, world_handle(client), topic);
}

}  // namespace bx_bench
