// The access check's entry through the broker entry point: null messages,
// publish-sid and scope-sid sessions over both service roots, grant names
// cut to 255 characters, the session stamp and the least-recently-used
// reuse it feeds.
#include <gtest/gtest.h>

#include <cstdint>
#include <future>
#include <string>
#include <thread>

#include "access_world.h"
#include "plugin/plugin_state.h"
#include "session/session_table.h"
#include "support/fake_broker.h"
#include "support/test_clock.h"
#include "util/grow_array.h"
#include "util/text.h"

namespace {

using namespace acl_test;

class AccessEntryTest : public access_world {};

TEST_F(AccessEntryTest, NullMessageOrTopicIsDeniedWithoutAnyWork) {
    add_account("plain", {});
    start("F plain *\n");
    struct mosquitto* client = login(1, "plain");
    auth_.clear_requests();
    for (int access : {rd, wr, sub}) {
        EXPECT_EQ(mosquitto_auth_acl_check(nullptr, access, client, nullptr), denied) << kind_name(access);
        mosquitto_acl_msg no_topic{};
        EXPECT_EQ(mosquitto_auth_acl_check(nullptr, access, client, &no_topic), denied) << kind_name(access);
    }
    EXPECT_EQ(auth_.requests().size(), 0u);
    bx::lock_guard hold(bx::g_plugin.sessions_lock);
    EXPECT_EQ(bx::g_plugin.sessions.use_counter, 1u) << "no check may stamp the session";
}

// The broker passes only read, write and subscribe to this interface; any
// other code is denied before any work, as a null topic is.
TEST_F(AccessEntryTest, UnknownAccessKindIsDeniedWithoutAnyWork) {
    add_account("plain", {});
    start("F plain *\n");
    struct mosquitto* client = login(1, "plain");
    auth_.clear_requests();
    for (int access : {0, 3, 5, 8, -1}) {
        EXPECT_EQ(check_access(client, access, "brixalert/0a1b2c3d/heartbeat"), denied) << access;
    }
    for (const auto& request : auth_.requests()) ADD_FAILURE() << "request to " << request.path;
    EXPECT_EQ(check_access(client, rd, "brixalert/0a1b2c3d/heartbeat"), allowed);
    bx::lock_guard hold(bx::g_plugin.sessions_lock);
    EXPECT_EQ(bx::g_plugin.sessions.use_counter, 2u) << "only the read stamps the session";
}

// The broker frees a client's structure when it disconnects and gives the
// same handle to a later client without telling the plugin. A client that
// never logged in (a certificate or PSK client skips the password check)
// must not get the session of the one before it: the session serves only
// the client id and username of its login, and a mismatch drops it.
TEST_F(AccessEntryTest, SessionServesOnlyTheClientThatLoggedIn) {
    add_account("alice", {.features = "*", .topic_id = "A1"});
    start("F alice *\n");
    struct reuse_case {
        const char* name;
        const char* client_id;  // what the broker reports for the handle now
        const char* username;
        bool served;
    };
    const reuse_case cases[] = {
        {"the same client", "alice-device", "alice", true},
        {"another client id", "mallory-device", "alice", false},
        {"another username", "alice-device", "mallory", false},
        {"no username", "alice-device", nullptr, false},
        {"no client id", nullptr, "alice", false},
    };
    const char* own_response = "brixalert/0a1b2c3d/actions/A1/response";
    for (const reuse_case& c : cases) {
        struct mosquitto* client = client_handle(1);
        ASSERT_EQ(bx_test::broker_login(client, "alice", "secret", "alice-device"), allowed) << c.name;
        ASSERT_EQ(check_access(client, wr, own_response), allowed) << c.name;
        bx_test::set_client_identity(client, c.client_id, c.username);
        EXPECT_EQ(check_access(client, wr, own_response), c.served ? allowed : denied) << c.name;
        EXPECT_EQ(check_access(client, rd, "brixview/0a1b2c3d/states/a/b"), c.served ? allowed : denied) << c.name;
        // A dropped session stays gone, whatever the broker says next.
        bx_test::set_client_identity(client, "alice-device", "alice");
        EXPECT_EQ(check_access(client, wr, own_response), c.served ? allowed : denied) << c.name;
    }
}

TEST_F(AccessEntryTest, PublishSidSessionWritesOnlyIntoItsInbox) {
    add_account("publisher", {.publish_sid = "P1"});
    add_account("both", {.scope_sid = "sc1", .publish_sid = "P2"});
    start("F publisher *\nF both *\n");
    std::map<std::string, struct mosquitto*> clients{{"publisher", login(1, "publisher")},
                                                     {"both", login(2, "both")}};
    expect_cases(clients, {
        {"publisher", wr, "inbox/P1/x", allowed},
        {"publisher", wr, "inbox/P1/a/b", allowed},
        {"publisher", wr, "inbox/P1/", denied},
        {"publisher", wr, "inbox/P1", denied},
        {"publisher", wr, "inbox/P1x/y", denied},
        {"publisher", wr, "inbox/P2/x", denied},
        {"publisher", wr, "inbox/", denied},
        {"publisher", wr, "inbox/P1/+", denied},
        {"publisher", wr, "inbox/P1/#", denied},
        {"publisher", wr, "inbox/P1/a+b", denied},
        {"publisher", wr, "inbox/P1/a#", denied},
        {"publisher", rd, "inbox/P1/x", denied},
        {"publisher", sub, "inbox/P1/x", denied},
        {"publisher", sub, "inbox/P1/#", denied},
        {"publisher", wr, "brixalert/0a1b2c3d/heartbeat", denied},
        {"publisher", rd, "brixalert/0a1b2c3d/heartbeat", denied},
        {"publisher", sub, "brixalert/#", denied},
        {"publisher", wr, "outbox/P1/x", denied},
        // Both sids: the publish rule alone decides.
        {"both", wr, "inbox/P2/x", allowed},
        {"both", rd, "brixalert/sc1/heartbeat", denied},
        {"both", sub, "brixalert/+/logs/public/+", denied},
        {"both", rd, "brixview/sc1/states/a/b", denied},
    });
}

const char* const scope_snapshot =
    "F scoper relay.sc1.logs.private.granted relay.sc1.states.a.b relay.sc1.states.room.temp\n"
    "X scoper relay.sc1.logs.public.blocked\n";

TEST_F(AccessEntryTest, ScopeSidSessionStaysInsideItsScope) {
    add_account("scoper", {.scope_sid = "sc1"});
    add_account("ungranted", {.scope_sid = "sc1"});
    start(scope_snapshot);
    std::map<std::string, struct mosquitto*> clients{{"scoper", login(1, "scoper")},
                                                     {"ungranted", login(2, "ungranted")}};
    expect_cases(clients, {
        // Alert family.
        {"scoper", sub, "brixalert/+/logs/public/+", allowed},
        {"scoper", rd, "brixalert/+/logs/public/x", denied},
        {"scoper", rd, "brixalert/sc1/heartbeat", allowed},
        {"scoper", sub, "brixalert/sc1/heartbeat", allowed},
        {"scoper", rd, "brixalert/sc1/config", allowed},
        {"scoper", sub, "brixalert/+/config", allowed},
        {"scoper", rd, "brixalert/sc1/heartbeat/x", denied},
        {"scoper", rd, "brixalert/sc1/heartbeats", denied},
        {"scoper", sub, "brixalert/sc1/logs/public/#", denied},
        {"scoper", rd, "brixalert/sc1/logs/public", denied},
        {"scoper", rd, "brixalert/sc1/logs/public/", denied},
        {"scoper", rd, "brixalert/sc1/logs/public/a/b", denied},
        {"scoper", rd, "brixalert/sc1/logs/other/x", denied},
        {"scoper", rd, "brixalert/sc1/logs/x", denied},
        {"scoper", rd, "brixalert/sc1/logs/public/x", allowed},        // default true
        {"scoper", rd, "brixalert/sc1/logs/public/blocked", denied},   // excluded
        {"scoper", rd, "brixalert/sc1/logs/private/x", denied},        // default false
        {"scoper", rd, "brixalert/sc1/logs/private/granted", allowed},
        {"scoper", sub, "brixalert/sc1/logs/private/+", allowed},
        {"scoper", rd, "brixalert/sc1/logs/private/+", denied},
        {"scoper", sub, "brixalert/sc1/logs/private/granted", allowed},
        {"scoper", rd, "brixalert/sc2/heartbeat", denied},
        {"scoper", rd, "brixalert/sc1x/heartbeat", denied},
        {"scoper", rd, "brixalert/0a1b2c3d/heartbeat", denied},  // no server level for scopes
        {"scoper", rd, "brixalert/sc1", denied},
        {"scoper", rd, "brixalert/heartbeat", denied},
        {"scoper", sub, "brixalert/+", denied},
        {"scoper", rd, "other/sc1/heartbeat", denied},
        {"scoper", rd, "inbox/sc1/x", denied},
        // Every kind but read and subscribe.
        {"scoper", wr, "brixalert/sc1/heartbeat", denied},
        {"scoper", wr, "brixalert/sc1/logs/public/x", denied},
        {"scoper", 8, "brixalert/sc1/heartbeat", denied},
        {"scoper", 0, "brixalert/sc1/heartbeat", denied},
        // View family.
        {"scoper", rd, "brixview/sc1/states/a/b", allowed},
        {"scoper", sub, "brixview/+/states/a/b", allowed},
        {"scoper", rd, "brixview/sc1/states/room/temp", allowed},
        {"scoper", rd, "brixview/sc1/states/a/c", denied},  // default false
        {"scoper", rd, "brixview/sc1/states/a/b/c", denied},
        {"scoper", rd, "brixview/sc1/states/a/", denied},
        {"scoper", rd, "brixview/sc1/states//b", denied},
        {"scoper", rd, "brixview/sc1/states/a", denied},
        {"scoper", rd, "brixview/sc1/states/", denied},
        {"scoper", sub, "brixview/sc1/states/a/#", denied},
        {"scoper", sub, "brixview/sc1/states/#/b", denied},
        {"scoper", sub, "brixview/sc1/states/a#/b", denied},
        {"scoper", sub, "brixview/sc1/states/+/b", allowed},
        {"scoper", rd, "brixview/sc1/states/+/b", denied},
        {"scoper", sub, "brixview/sc1/states/a/+", allowed},
        {"scoper", rd, "brixview/sc1/states/a/+", denied},
        {"scoper", sub, "brixview/+/states/+/+", allowed},
        {"scoper", rd, "brixview/sc1/status", denied},
        {"scoper", rd, "brixview/sc1/feed/x", denied},
        {"scoper", wr, "brixview/sc1/states/a/b", denied},
        {"scoper", rd, "brixview/sc2/states/a/b", denied},
        // No grant record: every grant question is false, whatever the default.
        {"ungranted", rd, "brixalert/sc1/logs/public/x", denied},
        {"ungranted", rd, "brixalert/sc1/heartbeat", allowed},
        {"ungranted", sub, "brixalert/sc1/logs/public/+", allowed},
        {"ungranted", rd, "brixview/sc1/states/a/b", denied},
    });
}

// A grant name beyond 255 characters is cut, and the cut name is what is
// asked: a grant of exactly the cut name admits every leaf that shares it.
TEST_F(AccessEntryTest, ScopeGrantNamesAreCutTo255Characters) {
    const std::string logs_prefix = "relay.sc1.logs.private.";
    const std::string cut_logs_name = logs_prefix + std::string(255 - logs_prefix.size(), 'a');
    const std::string states_prefix = "relay.sc1.states.a.";
    const std::string cut_states_name = states_prefix + std::string(255 - states_prefix.size(), 'b');
    add_account("scoper", {.scope_sid = "sc1"});
    start("F scoper " + cut_logs_name + " " + cut_states_name + "\n");
    std::map<std::string, struct mosquitto*> clients{{"scoper", login(1, "scoper")}};
    const size_t logs_room = 255 - logs_prefix.size();
    const size_t states_room = 255 - states_prefix.size();
    expect_cases(clients, {
        {"scoper", rd, "brixalert/sc1/logs/private/" + std::string(logs_room, 'a'), allowed},
        {"scoper", rd, "brixalert/sc1/logs/private/" + std::string(logs_room + 1, 'a'), allowed},
        {"scoper", rd, "brixalert/sc1/logs/private/" + std::string(logs_room, 'a') + "zzz", allowed},
        {"scoper", rd, "brixalert/sc1/logs/private/" + std::string(300, 'a'), allowed},
        {"scoper", rd, "brixalert/sc1/logs/private/" + std::string(logs_room - 1, 'a'), denied},
        {"scoper", rd, "brixview/sc1/states/a/" + std::string(states_room, 'b'), allowed},
        {"scoper", rd, "brixview/sc1/states/a/" + std::string(states_room + 40, 'b'), allowed},
        {"scoper", rd, "brixview/sc1/states/a/" + std::string(states_room - 1, 'b'), denied},
    });
}

uint64_t last_use_of(struct mosquitto* client) {
    bx::lock_guard hold(bx::g_plugin.sessions_lock);
    bx::client_session* record = bx::find_session(bx::g_plugin.sessions, client);
    return record == nullptr ? 0 : record->last_use;
}

uint64_t use_counter() {
    bx::lock_guard hold(bx::g_plugin.sessions_lock);
    return bx::g_plugin.sessions.use_counter;
}

TEST_F(AccessEntryTest, EveryCheckStampsTheClientsSession) {
    add_account("first", {});
    add_account("second", {});
    start("F first *\nF second *\n");
    struct mosquitto* first = login(1, "first");
    struct mosquitto* second = login(2, "second");
    struct mosquitto* stranger = client_handle(3);
    uint64_t counter = use_counter();
    // Allowed, denied and scoped-out answers all count as use.
    for (const char* topic : {"brixview/0a1b2c3d/status", "inbox/x/y", "nowhere"}) {
        check_access(first, rd, topic);
        ++counter;
        EXPECT_EQ(use_counter(), counter) << topic;
        EXPECT_EQ(last_use_of(first), counter) << topic;
    }
    uint64_t second_stamp = last_use_of(second);
    check_access(stranger, sub, "brixview/0a1b2c3d/status");
    EXPECT_EQ(use_counter(), counter) << "a client without a session stamps nothing";
    EXPECT_EQ(last_use_of(second), second_stamp);
}

// With the table at its limit, the next new client takes the least
// recently used record; an access check counts as use, so the client that
// was checked keeps its session and the next oldest gives way.
TEST_F(AccessEntryTest, CheckedClientIsNotTheOneEvicted) {
    struct eviction_case {
        const char* name;
        bool check_oldest_first;
        bool oldest_keeps_session;
        bool second_keeps_session;
    };
    const eviction_case cases[] = {
        {"oldest checked before the newcomer", true, true, false},
        {"no check in between", false, false, true},
    };
    for (const eviction_case& c : cases) {
        SCOPED_TRACE(c.name);
        add_account("oldest", {});
        add_account("second", {});
        add_account("newcomer", {});
        start("F oldest *\nF second *\nF newcomer *\n");
        struct mosquitto* oldest = login(1, "oldest");
        struct mosquitto* second = login(2, "second");
        {
            // The rest of the table: newer sessions of other clients.
            bx::lock_guard hold(bx::g_plugin.sessions_lock);
            bx::session_table& table = bx::g_plugin.sessions;
            ASSERT_TRUE(bx::grow_array(table.records, table.capacity, bx::max_session_records));
            static char filler_handles[bx::max_session_records];
            for (int32_t i = table.count; i < bx::max_session_records; ++i) {
                bx::client_session& record = table.records[i];
                record.client = &filler_handles[i];
                bx::copy_text(record.username, "filler");
                record.in_use = 1;
                bx::stamp_session(table, record);
            }
            table.count = bx::max_session_records;
        }
        const char* status = "brixview/0a1b2c3d/status";
        if (c.check_oldest_first) EXPECT_EQ(check_access(oldest, rd, status), allowed);
        login(3, "newcomer");
        EXPECT_EQ(check_access(oldest, rd, status) == allowed, c.oldest_keeps_session);
        EXPECT_EQ(check_access(second, rd, status) == allowed, c.second_keeps_session);
        EXPECT_EQ(check_access(client_handle(3), rd, status), allowed);
        stop();
    }
}

}  // namespace

namespace {

using namespace acl_test;

class AccessEntryRefreshTest : public access_world {};

// While no identity is known, a check asks the auth service only as the
// back-off allows and denies every topic naming a server level meanwhile;
// once one is known, the next fetch comes with the first check more than
// 300000 ms after the last one started.
TEST_F(AccessEntryRefreshTest, ServerIdentityIsFetchedByTheCheck) {
    add_account("user", {.features = ""});
    bx_test::test_clock clock;
    start("F user *\n", std::nullopt);
    struct mosquitto* user = login(1, "user");
    const std::string ours = "brixalert/0a1b2c3d/heartbeat";
    const std::string foreign = "brixalert/0a1b2c3e/heartbeat";
    EXPECT_EQ(auth_.count("/internal/server_id"), 1) << "init's attempt";
    for (int i = 1; i <= 3; ++i) {
        EXPECT_EQ(check_access(user, rd, ours.c_str()), denied) << "no identity yet, check " << i;
        EXPECT_EQ(check_access(user, rd, foreign.c_str()), denied) << "no identity yet, check " << i;
        EXPECT_EQ(check_access(user, rd, "brixalert/heartbeat"), allowed) << "no server level, check " << i;
    }
    EXPECT_EQ(auth_.count("/internal/server_id"), 1) << "the checks wait out the back-off";
    set_service_server_id("0a1b2c3d");
    clock.advance_tick(2000);
    EXPECT_EQ(check_access(user, rd, foreign.c_str()), denied);
    EXPECT_EQ(check_access(user, rd, ours.c_str()), allowed) << "the identity fetched by the check applies";
    int fetches = auth_.count("/internal/server_id");
    EXPECT_EQ(fetches, 2);
    struct step {
        uint64_t advance_ms;
        int new_fetches;
    };
    const step steps[] = {{0, 0}, {1000, 0}, {299000, 0}, {1, 1}, {0, 0}, {300000, 0}, {1, 1}};
    for (const step& s : steps) {
        clock.advance_tick(s.advance_ms);
        EXPECT_EQ(check_access(user, rd, ours.c_str()), allowed);
        fetches += s.new_fetches;
        EXPECT_EQ(auth_.count("/internal/server_id"), fetches) << "after advancing " << s.advance_ms << " ms";
    }
}

// The check carries out revocations of users whose credential key changed:
// the session is gone before the check reads it, and the broker is asked
// to disconnect the user.
TEST_F(AccessEntryRefreshTest, CheckCarriesOutRevocations) {
    add_account("user", {.features = ""});
    add_account("other", {.features = ""});
    bx_test::test_clock clock;
    start("TS 1\nK user key1\nK other key1\nF user *\nF other *\n");
    set_file_mtime(1800000000);
    struct mosquitto* user = login(1, "user");
    struct mosquitto* other = login(2, "other");
    const char* status = "brixview/0a1b2c3d/status";
    ASSERT_EQ(check_access(user, rd, status), allowed);
    bx_test::reset_fake_broker();
    rewrite_snapshot("TS 2\nK user key2\nK other key1\nF user *\nF other *\n", 1800000100);
    clock.advance_tick(2001);
    EXPECT_EQ(check_access(user, rd, status), denied);
    EXPECT_EQ(check_access(other, rd, status), allowed);
    auto kicks = bx_test::kicks();
    ASSERT_EQ(kicks.size(), 1u);
    EXPECT_EQ(kicks[0].username, "user");
}

// A login whose request the auth service answers only after the user's
// key changed: the session counts from the moment the login began, and a
// revocation carried out while the service is still being asked, which
// finds no session to drop, refuses the login when its answer comes. The
// answer is held until the test releases it; the revocation is carried out
// by another client's check meanwhile or after the login.
TEST_F(AccessEntryRefreshTest, RevocationReachesALoginThatStraddlesIt) {
    struct straddle_case {
        const char* name;
        int64_t change_after_start;  // the revocation time less the login's start
        bool carried_out_in_flight;
        int login_result;
        bool keeps_session;
    };
    constexpr int refused = 11;
    const straddle_case cases[] = {
        {"in flight, login began before the change", 5, true, refused, false},
        {"in flight, login began in the second of the change", 0, true, refused, false},
        {"in flight, login began after the change", -1, true, allowed, true},
        {"after the login, which began before the change", 5, false, allowed, false},
        {"after the login, which began after the change", -1, false, allowed, true},
    };
    const int64_t login_start = 1800000000;
    for (const straddle_case& c : cases) {
        SCOPED_TRACE(c.name);
        bx_test::test_clock clock(1000000, login_start);
        bx_test::reset_fake_broker();
        start("TS 1\nK alice k1\nF alice *\n");
        set_file_mtime(login_start - 100);
        struct mosquitto* other = client_handle(9);
        ASSERT_EQ(check_access(other, sub, "brixalert/0a1b2c3d/heartbeat"), allowed);  // loads the file

        std::promise<void> arrived;
        std::promise<void> release;
        std::shared_future<void> released = release.get_future().share();
        auth_.on_request([&](const bx_test::auth_request& request) {
            if (request.path != "/internal/auth") return bx_test::http_reply(404);
            arrived.set_value();
            released.wait();
            return bx_test::http_reply(200, R"({"features":"*","topic_id":"A1"})");
        });
        struct mosquitto* alice = client_handle(1);
        int result = -1;
        std::thread login_thread([&] { result = bx_test::broker_login(alice, "alice", "secret"); });
        arrived.get_future().wait();
        clock.advance_calendar(10);  // the answer comes ten seconds after the login began
        rewrite_snapshot("TS 2\nK alice k2\nF alice *\n", login_start + c.change_after_start);
        clock.advance_tick(2001);
        if (c.carried_out_in_flight) EXPECT_EQ(check_access(other, sub, "brixalert/0a1b2c3d/heartbeat"), allowed);
        release.set_value();
        login_thread.join();
        if (!c.carried_out_in_flight) EXPECT_EQ(check_access(other, sub, "brixalert/0a1b2c3d/heartbeat"), allowed);

        EXPECT_EQ(result, c.login_result);
        EXPECT_EQ(check_access(alice, wr, "brixalert/0a1b2c3d/actions/A1/response"), c.keeps_session ? allowed : denied);
        const bool kicked = !bx_test::kicks().empty();
        EXPECT_EQ(kicked, !c.keeps_session && !c.carried_out_in_flight) << "kicked only when a session was dropped";
        stop();
    }
}

}  // namespace
