// Logins when memory runs out: the body that cannot be allocated, the empty
// table that cannot grow, and every allocation of a login failing in turn,
// each ending in an allowed outcome with nothing leaked.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "login_test_base.h"
#include "util/alloc.h"

namespace {

using login_test::client_handle;
using login_test::login;
using login_test::session_of;
using login_test::session_view;

const char* const full_answer =
    R"({"features":"alpha beta topic_id=T gamma","topic_id":"X","scope_sid":"S","publish_sid":"P"})";

class LoginMemoryTest : public login_test::login_test_base {};

TEST_F(LoginMemoryTest, BodyThatCannotBeAllocatedKeepsTheSession) {
    start_plugin();
    accept_with(full_answer);
    ASSERT_EQ(login(client_handle(1), "alice", "pw"), 0);
    server_.clear_requests();

    bx::alloc_testing::fail_at(1, true);
    int result = login(client_handle(1), "alice", "pw");
    bx::alloc_testing::reset();
    EXPECT_EQ(result, 11);
    EXPECT_EQ(server_.connections(), 0);
    ASSERT_TRUE(session_of(client_handle(1)).has_value());
    EXPECT_EQ(session_of(client_handle(1))->topic_id, "T");
}

TEST_F(LoginMemoryTest, EmptyTableThatCannotGrowAcceptsWithoutASession) {
    // Memory runs out for good from allocation N on. Every allocation before
    // the table's growth (the body, the answer) refuses the login, so the
    // first N that accepts is the one where the empty table cannot grow.
    bool accepted = false;
    for (long n = 1; !accepted && n < 200; ++n) {
        start_plugin();
        accept_with("{}");
        bx::alloc_testing::fail_at(n, true);
        int result = login(client_handle(1), "alice", "pw");
        bool injected = bx::alloc_testing::failure_injected();
        bx::alloc_testing::reset();
        if (result == 0) {
            accepted = true;
            EXPECT_TRUE(injected) << "allocation " << n;
            EXPECT_FALSE(session_of(client_handle(1)).has_value()) << "allocation " << n;
            EXPECT_EQ(login_test::table_count(), 0) << "allocation " << n;
        } else {
            EXPECT_EQ(result, 11) << "allocation " << n;
        }
        stop_plugin();
    }
    EXPECT_TRUE(accepted);
}

bool is_subsequence(const std::vector<std::string>& part, const std::vector<std::string>& whole) {
    size_t at = 0;
    for (const std::string& item : whole) {
        if (at < part.size() && part[at] == item) ++at;
    }
    return at == part.size();
}

// Each allocation of a login failing in turn, from three starting tables:
// empty, holding the same client's session, and holding only another
// client's session. The outcome must be one of those the login allows, and
// after cleanup no block may remain.
TEST_F(LoginMemoryTest, EachAllocationFailingInTurn) {
    enum class start_table { empty, own_session, other_session };
    for (start_table start : {start_table::empty, start_table::own_session, start_table::other_session}) {
        const char* start_name = start == start_table::empty         ? "empty table"
                                 : start == start_table::own_session ? "own session"
                                                                     : "other session";
        bool completed = false;
        for (long n = 1; !completed && n < 200; ++n) {
            std::string name = std::string(start_name) + ", failing allocation " + std::to_string(n);
            server_.clear_requests();
            start_plugin();
            accept_with(full_answer);
            if (start == start_table::own_session) {
                ASSERT_EQ(login(client_handle(1), "alice", "old"), 0) << name;
            } else if (start == start_table::other_session) {
                ASSERT_EQ(login(client_handle(2), "bob", "pw"), 0) << name;
            }
            server_.clear_requests();

            std::optional<session_view> before = session_of(client_handle(1));
            bx::alloc_testing::fail_at(n);
            int result = login(client_handle(1), "alice", "pw");
            completed = !bx::alloc_testing::failure_injected();
            bx::alloc_testing::fail_at(0);

            std::optional<session_view> s = session_of(client_handle(1));
            if (result == 11) {
                // Either the answer was refused (session dropped) or the body
                // could not be allocated (session untouched).
                if (s.has_value()) {
                    ASSERT_TRUE(before.has_value()) << name;
                    EXPECT_EQ(s->last_use, before->last_use) << name;
                    EXPECT_EQ(s->features, before->features) << name;
                    EXPECT_EQ(server_.connections(), 0) << name;
                }
            } else {
                ASSERT_EQ(result, 0) << name;
                if (!s.has_value()) {
                    EXPECT_EQ(start, start_table::empty) << name << ": no session only on an empty table";
                    EXPECT_EQ(login_test::table_count(), 0) << name;
                } else {
                    EXPECT_EQ(s->username, "alice") << name;
                    EXPECT_TRUE(s->topic_id == "T" || s->topic_id == "X" || s->topic_id.empty())
                        << name << ": " << s->topic_id;
                    EXPECT_TRUE(s->scope_sid == "S" || s->scope_sid.empty()) << name;
                    EXPECT_TRUE(s->publish_sid == "P" || s->publish_sid.empty()) << name;
                    EXPECT_TRUE(is_subsequence(s->features, {"alpha", "beta", "gamma"})) << name;
                    if (s->features_absent) EXPECT_TRUE(s->features.empty()) << name;
                }
            }
            if (completed) {
                ASSERT_EQ(result, 0) << name;
                ASSERT_TRUE(s.has_value()) << name;
                EXPECT_EQ(s->topic_id, "T") << name;
                EXPECT_EQ(s->features, (std::vector<std::string>{"alpha", "beta", "gamma"})) << name;
            }
            stop_plugin();
            EXPECT_EQ(bx_test::live_blocks(), live_at_start_) << name << ": leaked";
        }
        EXPECT_TRUE(completed) << start_name;
    }
}

}  // namespace
