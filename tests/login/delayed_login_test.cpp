// Logins answered later, as the version 5 module runs them: started, then
// driven by ticks until the auth service's answer completes them. The
// session is the one the blocking login fills; a login whose client the
// broker no longer waits for leaves none; a second login of the same client
// id or handle abandons the first; a revocation carried out in flight
// refuses it; logins beyond the limit of exchanges wait their turn; the
// answer never asks the broker about the client again; and
// every allocation failing in turn ends safely.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "login_test_base.h"
#include "platform/clock.h"
#include "plugin/broker_client.h"
#include "plugin/delayed_logins.h"
#include "session/logins_in_flight.h"
#include "util/alloc.h"

namespace {

using login_test::client_handle;
using login_test::session_of;

struct completion {
    std::string client_id;
    bool accepted;
};

struct broker_side {
    std::vector<completion> completions;
    bool lets_in = true;  // whether the broker still waits for the login
};

bool record_completion(const char* client_id, bool accepted, void* context) {
    auto* broker = static_cast<broker_side*>(context);
    broker->completions.push_back({client_id, accepted});
    return accepted && broker->lets_in;
}

class DelayedLoginTest : public login_test::login_test_base {
protected:
    bx::delayed_start start_login(mosquitto* client, const char* client_id, const char* username,
                                  const char* password) {
        bx_test::set_client_identity(client, client_id, username);
        return bx::start_delayed_login(bx::g_plugin.ticked.logins, client, username, password,
                                       bx::report_client(client), bx::system_tick_ms());
    }
    // Ticks every millisecond until no login is under way (10 s at most).
    void drive_all() {
        for (int i = 0; i < 10000 && bx::g_plugin.ticked.logins.count > 0; ++i) {
            bx::drive_delayed_logins(bx::g_plugin.ticked.logins, bx::system_tick_ms(), record_completion, &broker_);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    broker_side broker_;
};

TEST_F(DelayedLoginTest, SessionIsTheOneTheBlockingLoginFills) {
    start_plugin();
    accept_with(R"({"features":"feed.private logs","topic_id":"A1","scope_sid":"","publish_sid":"p9"})");
    mosquitto* blocking = client_handle(1);
    mosquitto* delayed = client_handle(2);
    ASSERT_EQ(login_test::login(blocking, "alice", "pw"), 0);
    ASSERT_EQ(start_login(delayed, "delayed-alice", "alice", "pw"), bx::delayed_start::answered_later);
    EXPECT_FALSE(session_of(delayed).has_value()) << "nothing before the answer";
    drive_all();
    ASSERT_EQ(broker_.completions.size(), 1u);
    EXPECT_EQ(broker_.completions[0].client_id, "delayed-alice");
    EXPECT_TRUE(broker_.completions[0].accepted);
    const auto expected = session_of(blocking);
    const auto got = session_of(delayed);
    ASSERT_TRUE(expected.has_value() && got.has_value());
    EXPECT_EQ(got->username, expected->username);
    EXPECT_EQ(got->topic_id, expected->topic_id);
    EXPECT_EQ(got->scope_sid, expected->scope_sid);
    EXPECT_EQ(got->publish_sid, expected->publish_sid);
    EXPECT_EQ(got->features, expected->features);
    EXPECT_EQ(got->features_absent, expected->features_absent);
    // The request is the blocking login's, byte for byte.
    const std::vector<bx_test::auth_request> seen = server_.requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].body, seen[0].body);
}

TEST_F(DelayedLoginTest, OutcomeAndSessionForEachEnding) {
    struct ending_case {
        const char* name;
        bx_test::auth_reply reply;
        bool broker_waits;
        bool accepted;
        bool keeps_session;
    };
    const ending_case cases[] = {
        {"accepted", bx_test::http_reply(200, R"({"topic_id":"A1"})"), true, true, true},
        {"refused by the service", bx_test::http_reply(401), true, false, false},
        {"service closes without a byte", bx_test::close_reply(), true, false, false},
        {"accepted, but the client left meanwhile", bx_test::http_reply(200, R"({"topic_id":"A1"})"), false, true,
         false},
    };
    start_plugin();
    mosquitto* client = client_handle(3);
    for (const ending_case& c : cases) {
        // Each case starts with an older session of the same handle.
        server_.answer("/internal/auth", bx_test::http_reply(200, R"({"topic_id":"OLD"})"));
        ASSERT_EQ(login_test::login(client, "alice", "pw"), 0) << c.name;
        server_.answer("/internal/auth", c.reply);
        broker_ = broker_side{};
        broker_.lets_in = c.broker_waits;
        ASSERT_EQ(start_login(client, "c3", "alice", "pw"), bx::delayed_start::answered_later) << c.name;
        drive_all();
        ASSERT_EQ(broker_.completions.size(), 1u) << c.name;
        EXPECT_EQ(broker_.completions[0].accepted, c.accepted) << c.name;
        const auto session = session_of(client);
        EXPECT_EQ(session.has_value(), c.keeps_session) << c.name;
        if (session.has_value()) EXPECT_EQ(session->topic_id, "A1") << c.name;
    }
}

// A new login of the same client id, or of the same client handle, means
// the broker let the first client go: its exchange is given up and nothing
// is ever completed for it.
TEST_F(DelayedLoginTest, SecondLoginOfTheSameIdOrHandleAbandonsTheFirst) {
    start_plugin();
    bx_test::auth_reply late = bx_test::http_reply(200, R"({"topic_id":"A1"})");
    late.delay_before_ms = 200;
    server_.answer("/internal/auth", late);
    struct second_case {
        const char* name;
        uintptr_t second_handle;
        const char* second_id;
    };
    const second_case cases[] = {
        {"same client id, another handle", 5, "first"},
        {"same handle, another client id", 4, "second"},
    };
    for (const second_case& c : cases) {
        broker_ = broker_side{};
        ASSERT_EQ(start_login(client_handle(4), "first", "alice", "pw"), bx::delayed_start::answered_later);
        ASSERT_EQ(start_login(client_handle(c.second_handle), c.second_id, "bob", "pw"),
                  bx::delayed_start::answered_later);
        EXPECT_EQ(bx::g_plugin.ticked.logins.count, 1) << c.name;
        drive_all();
        ASSERT_EQ(broker_.completions.size(), 1u) << c.name;
        EXPECT_EQ(broker_.completions[0].client_id, c.second_id) << c.name;
        const auto session = session_of(client_handle(c.second_handle));
        ASSERT_TRUE(session.has_value()) << c.name;
        EXPECT_EQ(session->username, "bob") << c.name;
        bx::lock_guard hold(bx::g_plugin.sessions_lock);
        bx::drop_client_session(bx::g_plugin.sessions, client_handle(4));
        bx::drop_client_session(bx::g_plugin.sessions, client_handle(5));
    }
}

// A revocation of the user carried out while the service is asked finds no
// session to drop; the login learns of it when its answer comes.
TEST_F(DelayedLoginTest, RevocationCarriedOutInFlightRefusesTheLogin) {
    start_plugin();
    bx_test::auth_reply late = bx_test::http_reply(200, R"({"topic_id":"A1"})");
    late.delay_before_ms = 100;
    server_.answer("/internal/auth", late);
    mosquitto* client = client_handle(6);
    ASSERT_EQ(start_login(client, "c6", "alice", "pw"), bx::delayed_start::answered_later);
    {
        bx::lock_guard hold(bx::g_plugin.sessions_lock);
        bx::note_revocation(bx::g_plugin.logins, "alice", bx::calendar_seconds() + 1);
    }
    drive_all();
    ASSERT_EQ(broker_.completions.size(), 1u);
    EXPECT_FALSE(broker_.completions[0].accepted);
    EXPECT_FALSE(session_of(client).has_value());
}

// Past the limit of exchanges under way, logins wait in the table and start
// oldest first as earlier ones finish; the service never sees more at once,
// every login is completed, and one whose client leaves while it waits is
// never sent at all.
TEST_F(DelayedLoginTest, LoginsBeyondTheLimitWaitTheirTurnOldestFirst) {
    start_plugin();
    bx::g_plugin.ticked.logins.most_under_way = 2;
    std::mutex mutex;
    int at_once = 0;
    int most_at_once = 0;
    std::vector<std::string> asked;
    server_.on_request([&](const bx_test::auth_request& request) {
        {
            std::lock_guard<std::mutex> hold(mutex);
            most_at_once = std::max(most_at_once, ++at_once);
            asked.push_back(bx_test::string_member(request.body, "username"));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        std::lock_guard<std::mutex> hold(mutex);
        --at_once;
        return bx_test::http_reply(200, R"({"topic_id":"A1"})");
    });
    const char* users[] = {"u0", "u1", "u2", "u3", "u4", "u5"};
    for (uintptr_t i = 0; i < 6; ++i) {
        const std::string id = "w" + std::to_string(i);
        ASSERT_EQ(start_login(client_handle(20 + i), id.c_str(), users[i], "pw"), bx::delayed_start::answered_later);
    }
    EXPECT_EQ(bx::g_plugin.ticked.logins.waiting, 4);
    // The client of the last one leaves while it waits.
    bx::abandon_delayed_login(bx::g_plugin.ticked.logins, client_handle(25));
    EXPECT_EQ(bx::g_plugin.ticked.logins.waiting, 3);
    drive_all();
    EXPECT_EQ(bx::g_plugin.ticked.logins.count, 0);
    EXPECT_EQ(bx::g_plugin.ticked.logins.waiting, 0);
    ASSERT_EQ(broker_.completions.size(), 5u);
    for (const completion& c : broker_.completions) EXPECT_TRUE(c.accepted) << c.client_id;
    std::lock_guard<std::mutex> hold(mutex);
    EXPECT_EQ(most_at_once, 2);
    ASSERT_EQ(asked.size(), 5u) << "the login that was let go is never sent";
    // Two at a time, oldest first; two started in the same tick may reach
    // the service in either order.
    std::sort(asked.begin(), asked.begin() + 2);
    std::sort(asked.begin() + 2, asked.begin() + 4);
    EXPECT_EQ(asked, (std::vector<std::string>{"u0", "u1", "u2", "u3", "u4"}));
    for (uintptr_t i = 0; i < 5; ++i) EXPECT_TRUE(session_of(client_handle(20 + i)).has_value()) << i;
}

// The broker frees a client that leaves while its login waits, tells the
// plugin nothing, and may give the handle to another client. So the answer
// is logged with the client as it was when it asked and completed by that
// id: the broker is never asked about the handle again.
TEST_F(DelayedLoginTest, AnswerNeverAsksTheBrokerAboutTheClientAgain) {
    start_plugin("0a1b2c3d", "127.0.0.1", 0, {{"log", "all"}});
    const struct {
        int status;
        const char* line;
    } cases[] = {
        {200, R"(bx_auth: login accepted: user "alice", client "asked-c", address "192.0.2.7")"},
        {401, R"(bx_auth: login refused: user "alice", client "asked-c", address "192.0.2.7": the auth service answered 401)"},
    };
    mosquitto* client = client_handle(7);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        bx_test::reset_fake_broker();
        broker_.completions.clear();
        server_.answer("/internal/auth", bx_test::http_reply(c.status, R"({"topic_id":"A1"})"));
        bx_test::set_client_address("192.0.2.7");
        ASSERT_EQ(start_login(client, "asked-c", "alice", "pw"), bx::delayed_start::answered_later);
        // What the broker answers for the handle once another client has it.
        bx_test::set_client_identity(client, "reused-c", "mallory");
        bx_test::set_client_address("198.51.100.9");
        drive_all();
        ASSERT_EQ(broker_.completions.size(), 1u);
        EXPECT_EQ(broker_.completions[0].client_id, "asked-c");
        std::vector<std::string> lines;
        for (const bx_test::logged_line& line : bx_test::logged_lines()) {
            if (line.text.find("login") != std::string::npos) lines.push_back(line.text);
        }
        EXPECT_EQ(lines, std::vector<std::string>{c.line});
    }
}

TEST_F(DelayedLoginTest, RefusedAtOnceWithoutAClientIdOrAUsername) {
    start_plugin();
    accept_with("{}");
    EXPECT_EQ(start_login(client_handle(7), nullptr, "alice", "pw"), bx::delayed_start::refused);
    EXPECT_EQ(start_login(client_handle(7), "c7", nullptr, "pw"), bx::delayed_start::refused);
    EXPECT_EQ(start_login(client_handle(7), "c7", "", "pw"), bx::delayed_start::refused);
    EXPECT_EQ(bx::g_plugin.ticked.logins.count, 0);
    EXPECT_EQ(server_.count("/internal/auth"), 0);
}

// Every allocation of a login answered later failing in turn, from its
// start to its completion: refused at once, refused when the answer comes,
// or accepted with its session or (the table unable to grow) without one;
// never accepted with another session, and nothing leaked.
TEST_F(DelayedLoginTest, EachAllocationFailingInTurn) {
    start_plugin();
    accept_with(R"({"features":"a b","topic_id":"A1"})");
    mosquitto* client = client_handle(8);
    const auto forget = [&] {
        bx::lock_guard hold(bx::g_plugin.sessions_lock);
        bx::drop_client_session(bx::g_plugin.sessions, client);
    };
    // The table's and the logins' storage exist before the sweep.
    ASSERT_EQ(start_login(client, "c8", "alice", "pw"), bx::delayed_start::answered_later);
    drive_all();
    forget();
    const long live = bx_test::live_blocks();
    bool completed = false;
    for (long n = 1; !completed && n < 200; ++n) {
        broker_ = broker_side{};
        bx::alloc_testing::fail_at(n);
        const bx::delayed_start start = start_login(client, "c8", "alice", "pw");
        drive_all();
        completed = !bx::alloc_testing::failure_injected();
        bx::alloc_testing::fail_at(0);
        if (start == bx::delayed_start::refused) {
            EXPECT_TRUE(broker_.completions.empty()) << "failing allocation " << n;
        } else {
            ASSERT_EQ(broker_.completions.size(), 1u) << "failing allocation " << n;
            const auto session = session_of(client);
            if (session.has_value()) {
                EXPECT_TRUE(broker_.completions[0].accepted) << "failing allocation " << n;
                EXPECT_EQ(session->username, "alice") << "failing allocation " << n;
            }
            if (completed) EXPECT_TRUE(session.has_value() && session->topic_id == "A1");
        }
        forget();
        EXPECT_EQ(bx_test::live_blocks(), live) << "failing allocation " << n;
    }
    EXPECT_TRUE(completed);
}

}  // namespace
