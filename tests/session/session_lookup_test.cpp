// The session table's lookups and drops: find_session, the revocation pair,
// drop_session, copy_and_stamp_session and free_session_table.
#include <gtest/gtest.h>

#include <cstring>

#include "plugin/plugin_state.h"
#include "session/session_fixture.h"
#include "session/session_table.h"
#include "support/plugin_harness.h"
#include "util/alloc.h"

namespace {

using bx::g_plugin;
using bx_test::handle;
using bx_test::log_in;

// Owns its own table rather than the plugin's, so these tests need no plugin setup and no lock;
// every record claimed here carries a feature list from log_in, so anything free_session_table
// misses shows up as a leaked block.
class SessionLookupTest : public ::testing::Test {
protected:
    // Counted before any record exists, so the teardown check covers the table's records, their
    // lists and any index.
    void SetUp() override { live_before_ = bx::alloc_testing::live_blocks(); }
    void TearDown() override {
        // The table is freed before counting, so only blocks that outlive free_session_table count
        // as leaked.
        bx::free_session_table(table_);
        EXPECT_EQ(bx::alloc_testing::live_blocks(), live_before_) << "the table leaked";
    }
    bx::session_table table_{};
    long live_before_ = 0;
};

// A drop clears in_use but leaves the record in place; find_session must skip it rather than match
// its still-set client.
TEST_F(SessionLookupTest, FindGivesTheInUseRecordOfTheHandle) {
    log_in(table_, handle(1), "alice");
    log_in(table_, handle(2), "bob");
    bx::drop_user_sessions(table_, "alice");
    EXPECT_EQ(bx::find_session(table_, handle(1)), nullptr) << "a dropped record is not found";
    ASSERT_NE(bx::find_session(table_, handle(2)), nullptr);
    EXPECT_STREQ(bx::find_session(table_, handle(2))->username, "bob");
    EXPECT_EQ(bx::find_session(table_, handle(3)), nullptr);

    bx::session_table empty{};
    EXPECT_EQ(bx::find_session(empty, handle(1)), nullptr);
}

// True only for an in-use record whose username matches exactly (so "alicE" misses) and whose
// login_time is at or before the asked time.
TEST_F(SessionLookupTest, HasSessionLoggedInByComparesLoginTimes) {
    struct login_case {
        const char* name;
        int64_t login_time;
        bool dropped;
        const char* asked_user;
        bool expected;
    };
    const login_case cases[] = {
        {"login at the given time", 1000, false, "alice", true},
        {"login a second earlier", 999, false, "alice", true},
        {"login a second later", 1001, false, "alice", false},
        {"record not in use", 1000, true, "alice", false},
        {"other user", 1000, false, "alicE", false},
        {"negative times compare signed", -5, false, "alice", true},
    };
    for (const login_case& c : cases) {
        // Freeing between cases restarts each one with a single record at index 0.
        bx::free_session_table(table_);
        log_in(table_, handle(1), "alice", c.login_time);
        if (c.dropped) bx::drop_user_sessions(table_, "alice");
        // Every case asks at 1000: a login at 999 or 1000 counts, 1001 does not, and -5 counts
        // because the times compare as signed values.
        EXPECT_EQ(bx::has_session_logged_in_by(table_, c.asked_user, 1000), c.expected) << c.name;
    }
    bx::session_table empty{};
    EXPECT_FALSE(bx::has_session_logged_in_by(empty, "alice", 1000));
}

// The drop ignores login times: alice's sessions from 500 and 2000 both go, while bob's record
// stays.
TEST_F(SessionLookupTest, DropUserSessionsDropsOlderAndNewerSessionsOfThatUserOnly) {
    log_in(table_, handle(1), "alice", 500);
    log_in(table_, handle(2), "bob", 500);
    log_in(table_, handle(3), "alice", 2000);
    ASSERT_TRUE(bx::has_session_logged_in_by(table_, "alice", 1000));
    // Taken after the three logins, so the difference is only what the drop releases.
    const long live = bx::alloc_testing::live_blocks();

    bx::drop_user_sessions(table_, "alice");
    EXPECT_EQ(bx::find_session(table_, handle(1)), nullptr);
    EXPECT_EQ(bx::find_session(table_, handle(3)), nullptr);
    EXPECT_NE(bx::find_session(table_, handle(2)), nullptr);
    // The test expects each released feature list to give back two blocks, four for alice's two
    // records.
    EXPECT_EQ(bx::alloc_testing::live_blocks(), live - 4) << "both feature lists are released";
    // Records 0 and 2 are alice's because each new handle in a growing table takes the next index.
    for (int32_t i : {0, 2}) {
        EXPECT_EQ(table_.records[i].features.count, 0) << "record " << i;
        EXPECT_EQ(table_.records[i].features.items, nullptr) << "record " << i;
        EXPECT_STREQ(table_.records[i].username, "alice") << "a drop keeps the other fields";
    }
    // Dropped records keep their slots, so count stays 3.
    EXPECT_EQ(table_.count, 3);
}

// Records, count and capacity go back to zero, but use_counter keeps its value so stamps stay
// increasing after a restart.
TEST_F(SessionLookupTest, FreeSessionTableLeavesNothingButTheCounter) {
    for (int32_t i = 0; i < 40; ++i) log_in(table_, handle(i), "user");
    // Forty stamped logins from a fresh table leave the counter at 40.
    const uint64_t counter = table_.use_counter;
    bx::free_session_table(table_);
    EXPECT_EQ(table_.records, nullptr);
    EXPECT_EQ(table_.count, 0);
    EXPECT_EQ(table_.capacity, 0);
    EXPECT_EQ(table_.use_counter, counter) << "the counter survives a restart";
    EXPECT_EQ(bx::alloc_testing::live_blocks(), live_before_);
    EXPECT_EQ(log_in(table_, handle(5), "user"), 0) << "an emptied table starts at record 0";
}

// The two operations that take the plugin's sessions_lock themselves.
class LockedSessionTest : public ::testing::Test {
protected:
    // These tests run against g_plugin.sessions and its sessions_lock, so the plugin must be
    // initialised first.
    void SetUp() override {
        ASSERT_EQ(bx_test::init_plugin({{"server_id", "0a1b2c3d"},
                                        {"snapshot_path", "/nonexistent/bx_snapshot.txt"}}),
                  0);
        live_before_ = bx_test::live_blocks();
    }
    void TearDown() override { bx_test::cleanup_plugin(); }
    long live_before_ = 0;
};

// The two logins stamp 1 and 2; copying bob's record (index 1) stamps it 3, which is also the new
// counter.
TEST_F(LockedSessionTest, CopyAndStampCopiesTheFieldsAndStamps) {
    {
        // The lock is held only while the fields are written directly; the scope ends before the
        // wrapper, which takes the lock itself.
        bx::lock_guard hold(g_plugin.sessions_lock);
        log_in(g_plugin.sessions, handle(1), "alice");
        log_in(g_plugin.sessions, handle(2), "bob");
        bx::client_session* bob = bx::find_session(g_plugin.sessions, handle(2));
        std::strcpy(bob->topic_id, "topic");
        std::strcpy(bob->scope_sid, "scope");
        std::strcpy(bob->publish_sid, "publish");
        bob->features_absent = 1;
    }
    bx::session_copy copy{};
    ASSERT_TRUE(bx_test::copy_and_stamp_session(handle(2), {}, copy));
    EXPECT_STREQ(copy.username, "bob");
    EXPECT_STREQ(copy.topic_id, "topic");
    EXPECT_STREQ(copy.scope_sid, "scope");
    EXPECT_STREQ(copy.publish_sid, "publish");
    EXPECT_EQ(copy.features_absent, 1);
    EXPECT_EQ(g_plugin.sessions.use_counter, 3u);
    EXPECT_EQ(g_plugin.sessions.records[1].last_use, 3u);
}

// A dropped record and a handle never seen both return false, leaving the copy's username and the
// counter (1 from alice's login) as they were.
TEST_F(LockedSessionTest, CopyAndStampWithoutSessionLeavesCopyAndCounter) {
    {
        bx::lock_guard hold(g_plugin.sessions_lock);
        log_in(g_plugin.sessions, handle(1), "alice");
        bx::drop_user_sessions(g_plugin.sessions, "alice");
    }
    bx::session_copy copy{};
    std::strcpy(copy.username, "untouched");
    for (uintptr_t client : {1u, 7u}) {
        EXPECT_FALSE(bx_test::copy_and_stamp_session(handle(client), {}, copy)) << "client " << client;
        EXPECT_STREQ(copy.username, "untouched") << "client " << client;
        EXPECT_EQ(g_plugin.sessions.use_counter, 1u) << "client " << client;
    }
}

// build_table gives records 0 to 2 the clients handle(1) to handle(3); record 2 is then pointed at
// handle(1) too.
TEST_F(LockedSessionTest, DropSessionDropsOnlyTheFirstRecordOfTheHandle) {
    // Two in-use records of one handle never arise through claim_session;
    // the drop still touches only the first.
    const uint64_t stamps[] = {1, 2, 3};

    for (bool indexed : {false, true}) {
        bx_test::build_table(g_plugin.sessions, stamps, 3);
        g_plugin.sessions.records[2].client = handle(1);
        if (indexed) {
            // A claim of a client with a session changes nothing but builds
            // the index over the records as they are.
            bx::lock_guard hold(g_plugin.sessions_lock);
            // The claim returns handle(2)'s own record 1 and builds the index, so the drop goes
            // through the indexed path.
            ASSERT_EQ(bx::claim_session(g_plugin.sessions, handle(2)), &g_plugin.sessions.records[1]);
            ASSERT_NE(g_plugin.sessions.index, nullptr);
        }
        bx_test::drop_session(handle(1));
        EXPECT_EQ(g_plugin.sessions.records[0].in_use, 0) << (indexed ? "indexed" : "scanned");
        EXPECT_EQ(g_plugin.sessions.records[1].in_use, 1) << (indexed ? "indexed" : "scanned");
        EXPECT_EQ(g_plugin.sessions.records[2].in_use, 1) << (indexed ? "indexed" : "scanned");

        // A handle with no record changes nothing: records 1 and 2 remain in use.
        bx_test::drop_session(handle(99));
        EXPECT_EQ(g_plugin.sessions.records[1].in_use + g_plugin.sessions.records[2].in_use, 2);
    }
}

}  // namespace
