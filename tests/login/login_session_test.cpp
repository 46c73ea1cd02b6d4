// What a login leaves in the session table: the fields read from an
// accepted answer, the drop on every kind of refusal, a second login of the
// same client refilled in place, and many clients logging in at once.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <thread>
#include <vector>

#include "login_test_base.h"
#include "support/test_clock.h"

namespace {

using login_test::client_handle;
using login_test::login;
using login_test::session_of;
using login_test::session_view;

class LoginSessionTest : public login_test::login_test_base {};

TEST_F(LoginSessionTest, FieldsFromAnAcceptedAnswer) {
    // Every case expects login_time 1700000123, the clock's second value, so each login's time is
    // read from it.
    bx_test::test_clock clock(5000, 1700000123);
    start_plugin();
    // Forty and two hundred characters overrun the sid and topic id limits, which the cases show
    // to be 31 and 127 characters.
    const std::string forty = "0123456789012345678901234567890123456789";
    const std::string long_topic(200, 't');
    struct answer_case {
        const char* name;
        std::string body;
        std::string topic_id;
        std::string scope_sid;
        std::string publish_sid;
        std::vector<std::string> features;
        // 1 when the answer has no features member or one that is not a string; an empty string
        // still counts as present and gives 0.
        int features_absent;
    };
    // A features token that starts with exactly topic_id= sets the topic id, overriding the
    // member, and is left out of the feature list; the last such token wins and a bare one empties
    // the id. Space, tab, CR and LF all separate, and empty tokens are dropped.
    std::vector<answer_case> cases = {
        {"no member at all", "{}", "", "", "", {}, 1},
        {"all four members",
         R"({"features":"a b","topic_id":"T1","scope_sid":"S1","publish_sid":"P1"})", "T1", "S1",
         "P1", {"a", "b"}, 0},
        {"runs of spaces and a topic_id token overriding the member",
         R"({"features":"  alpha   beta topic_id=T    gamma ","topic_id":"X"})", "T", "", "",
         {"alpha", "beta", "gamma"}, 0},
        {"empty features string", R"({"features":""})", "", "", "", {}, 0},
        {"features of separators only", "{\"features\":\" \t\r\n \"}", "", "", "", {}, 0},
        {"tab, carriage return and line feed separate", "{\"features\":\"a\tb\rc\nd\"}", "", "",
         "", {"a", "b", "c", "d"}, 0},
        {"bare topic_id= token empties the topic id", R"({"features":"topic_id= f","topic_id":"X"})",
         "", "", "", {"f"}, 0},
        {"last topic_id= token wins", R"({"features":"topic_id=A x topic_id=B"})", "B", "", "",
         {"x"}, 0},
        {"duplicates kept in order", R"({"features":"b a b"})", "", "", "", {"b", "a", "b"}, 0},
        {"token merely containing topic_id=", R"({"features":"my_topic_id=Z"})", "", "", "",
         {"my_topic_id=Z"}, 0},
        {"40-character sids cut to 31",
         "{\"scope_sid\":\"" + forty + "\",\"publish_sid\":\"" + forty + "\"}", "",
         forty.substr(0, 31), forty.substr(0, 31), {}, 1},
        {"200-character topic id cut to 127", "{\"topic_id\":\"" + long_topic + "\"}",
         long_topic.substr(0, 127), "", "", {}, 1},
        {"long topic_id= token cut to 127", "{\"features\":\"topic_id=" + long_topic + "\"}",
         long_topic.substr(0, 127), "", "", {}, 0},
        {"empty topic id member", R"({"topic_id":""})", "", "", "", {}, 1},
        {"features that is not a string", R"({"features":["a"],"topic_id":"T"})", "T", "", "", {},
         1},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        const answer_case& c = cases[i];
        accept_with(c.body);
        // A fresh handle per case, 100 + i, so no case refills a session an earlier one made.
        const mosquitto* client = client_handle(100 + i);
        ASSERT_EQ(login(client, "alice", "pw"), 0) << c.name;
        std::optional<session_view> s = session_of(client);
        ASSERT_TRUE(s.has_value()) << c.name;
        EXPECT_EQ(s->username, "alice") << c.name;
        EXPECT_EQ(s->topic_id, c.topic_id) << c.name;
        EXPECT_EQ(s->scope_sid, c.scope_sid) << c.name;
        EXPECT_EQ(s->publish_sid, c.publish_sid) << c.name;
        EXPECT_EQ(s->features, c.features) << c.name;
        EXPECT_EQ(s->features_absent, c.features_absent) << c.name;
        EXPECT_EQ(s->login_time, 1700000123) << c.name;
        // The login's stamp is the latest value of the table's use counter, so last_use equals it
        // right after the login.
        EXPECT_EQ(s->last_use, bx::g_plugin.sessions.use_counter) << c.name << ": stamped last";
    }
}

TEST_F(LoginSessionTest, UsernameIsStoredWholeUpTo255Bytes) {
    start_plugin();
    accept_with("{}");
    const std::string longest(255, 'n');
    ASSERT_EQ(login(client_handle(1), longest.c_str(), "pw"), 0);
    EXPECT_EQ(session_of(client_handle(1))->username, longest);
}

// Any status but 200 refuses, 201 with a valid body included; status 0 stands for a status line
// without a number and -1 for a reply that is not HTTP or has no byte at all.
TEST_F(LoginSessionTest, EveryRefusalDropsTheClientsSession) {
    struct refusal_case {
        const char* name;
        bx_test::auth_reply reply;
        bool service_down;
    };
    std::vector<refusal_case> cases = {
        {"status 201", bx_test::http_reply(201, R"({"features":"a"})"), false},
        {"status 401", bx_test::http_reply(401), false},
        {"status 500", bx_test::http_reply(500), false},
        {"status 0", bx_test::raw_reply("HTTP/1.0 OK\r\n\r\n{}"), false},
        {"not HTTP (-1)", bx_test::raw_reply("{\"features\":\"a\"}"), false},
        {"closed without a byte (-1)", bx_test::close_reply(), false},
        {"service unreachable", bx_test::http_reply(200), true},
    };
    // The plugin starts once for all cases; the unreachable case stops server_ and nothing
    // restarts it, so it has to stay last.
    start_plugin();
    for (const refusal_case& c : cases) {
        accept_with(R"({"features":"a"})");
        // Both handles get a session before the refusal, so the check on handle 2 shows only the
        // refused client loses its record.
        ASSERT_EQ(login(client_handle(1), "alice", "pw"), 0) << c.name;
        ASSERT_EQ(login(client_handle(2), "bob", "pw"), 0) << c.name;
        ASSERT_TRUE(session_of(client_handle(1)).has_value()) << c.name;

        server_.answer("/internal/auth", c.reply);
        if (c.service_down) server_.stop();
        EXPECT_EQ(login(client_handle(1), "alice", "pw"), 11) << c.name;
        EXPECT_FALSE(session_of(client_handle(1)).has_value()) << c.name;
        EXPECT_TRUE(session_of(client_handle(2)).has_value()) << c.name << ": others keep theirs";
    }
}

TEST_F(LoginSessionTest, DroppedRecordIsReusedByTheNextNewClient) {
    start_plugin();
    accept_with("{}");
    // Three sessions for handles 1 to 3; handle 2's refusal frees its record, and handle 4 then
    // takes index 1 instead of a new one, so the count stays at 3.
    for (uintptr_t n = 1; n <= 3; ++n) ASSERT_EQ(login(client_handle(n), "u", "pw"), 0);
    server_.answer("/internal/auth", bx_test::http_reply(401));
    ASSERT_EQ(login(client_handle(2), "u", "pw"), 11);
    accept_with("{}");
    ASSERT_EQ(login(client_handle(4), "u", "pw"), 0);
    EXPECT_EQ(session_of(client_handle(4))->index, 1);
    EXPECT_EQ(login_test::table_count(), 3);
}

TEST_F(LoginSessionTest, SecondLoginOfTheSameClientRefillsItsRecord) {
    bx_test::test_clock clock(5000, 1700000000);
    start_plugin();
    accept_with(R"({"features":"a b","scope_sid":"S1","publish_sid":"P1","topic_id":"T1"})");
    ASSERT_EQ(login(client_handle(1), "alice", "pw"), 0);
    ASSERT_EQ(login(client_handle(2), "bob", "pw"), 0);
    session_view first = *session_of(client_handle(1));

    // The calendar moves 60 seconds, so the refilled record's login_time is exactly 60 later.
    clock.advance_calendar(60);
    accept_with(R"({"features":"c","publish_sid":"P2"})");
    // The second answer has no scope_sid or topic_id: a refill clears fields the new answer does
    // not give instead of keeping the old values, while the record keeps its index and the table
    // its count.
    ASSERT_EQ(login(client_handle(1), "alice2", "pw"), 0);
    session_view second = *session_of(client_handle(1));
    EXPECT_EQ(second.index, first.index);
    EXPECT_EQ(login_test::table_count(), 2);
    EXPECT_EQ(second.username, "alice2");
    EXPECT_EQ(second.features, std::vector<std::string>{"c"});
    EXPECT_EQ(second.scope_sid, "");
    EXPECT_EQ(second.publish_sid, "P2");
    EXPECT_EQ(second.topic_id, "");
    EXPECT_EQ(second.login_time, first.login_time + 60);
    EXPECT_GT(second.last_use, first.last_use);
}

// Accepted answers of random bytes around the four keys: every login is
// accepted and its session holds only what fits its fields.
TEST_F(LoginSessionTest, ArbitraryAcceptedAnswers) {
    start_plugin();
    // A fixed seed gives the same 200 bodies on every run.
    std::mt19937 random(5);
    // Pieces include the four keys, quotes, backslashes, separators, a NUL byte and a 40-character
    // run longer than a sid may be.
    const std::vector<std::string> pieces = {"\"features\"", "\"topic_id\"", "\"scope_sid\"",
                                             "\"publish_sid\"", ":", "\"", " ", "\t", "\\",
                                             "topic_id=", "a", "{", "}", ",", "\n",
                                             std::string(1, '\0'), std::string(40, 'z')};
    for (int round = 0; round < 200; ++round) {
        std::string body;
        // Between 0 and 29 pieces, so some bodies are empty.
        for (size_t i = random() % 30; i > 0; --i) body += pieces[random() % pieces.size()];
        server_.answer("/internal/auth", bx_test::raw_reply("HTTP/1.0 200 OK\r\n\r\n" + body));
        // Only seven handles cycle through 200 rounds, so most logins refill an existing record.
        ASSERT_EQ(login(client_handle(round % 7), "alice", "pw"), 0) << "round " << round;
        std::optional<session_view> s = session_of(client_handle(round % 7));
        ASSERT_TRUE(s.has_value()) << "round " << round;
        EXPECT_LE(s->topic_id.size(), 127u);
        EXPECT_LE(s->scope_sid.size(), 31u);
        EXPECT_LE(s->publish_sid.size(), 31u);
        // No stored feature is empty or holds a separator or double quote, whatever the body.
        for (const std::string& f : s->features) {
            EXPECT_FALSE(f.empty());
            EXPECT_EQ(f.find_first_of(" \t\r\n\""), std::string::npos) << f;
        }
    }
}

TEST_F(LoginSessionTest, ManyClientsLogInAtOnce) {
    start_plugin();
    // Each reply is built from its own request, so a session holding another user's features or
    // topic id would show an answer delivered to the wrong client.
    server_.on_request([](const bx_test::auth_request& r) {
        // The username is the first value of the body.
        size_t start = r.body.find(":\"") + 2;
        std::string name = r.body.substr(start, r.body.find('"', start) - start);
        return bx_test::http_reply(200, "{\"features\":\"f_" + name + "\",\"topic_id\":\"" + name + "\"}");
    });
    constexpr int threads = 6;
    constexpr int logins_each = 10;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([t] {
            for (int i = 0; i < logins_each; ++i) {
                // Thread t uses names and handles t*10 to t*10+9, so all 60 are distinct.
                std::string name = "user" + std::to_string(t * logins_each + i);
                EXPECT_EQ(login(client_handle(t * logins_each + i), name.c_str(), "pw"), 0) << name;
            }
        });
    }
    for (std::thread& w : workers) w.join();
    // 60 distinct handles give 60 records.
    EXPECT_EQ(login_test::table_count(), threads * logins_each);
    for (int n = 0; n < threads * logins_each; ++n) {
        std::string name = "user" + std::to_string(n);
        std::optional<session_view> s = session_of(client_handle(n));
        ASSERT_TRUE(s.has_value()) << name;
        EXPECT_EQ(s->username, name);
        EXPECT_EQ(s->topic_id, name);
        EXPECT_EQ(s->features, std::vector<std::string>{"f_" + name});
    }
}

}  // namespace
