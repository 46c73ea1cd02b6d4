// user_grant_check and user_grant_check_branch against small snapshots
// installed by hand: exclusions over grants, missing and empty F records,
// duplicate records, the branch truth table and the branch name's length.
// The records come from snapshot files written by the tests.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "grants/user_grants.h"
#include "platform/lock.h"
#include "plugin/plugin_state.h"
#include "snapshot/permission_snapshot.h"
#include "support/plugin_harness.h"
#include "util/alloc.h"

namespace {

struct grant_record {
    std::string username;
    std::vector<std::string> grants;
    std::vector<std::string> exclusions;
};

class UserGrantsTest : public ::testing::Test {
protected:
    void SetUp() override {
        live_ = bx::alloc_testing::live_blocks();
        ASSERT_EQ(bx_test::init_plugin({{"server_id", "0a1b2c3d"},
                                        {"snapshot_path", "/nonexistent/bx_grants_test.txt"}}),
                  0);
    }

    void TearDown() override {
        bx_test::cleanup_plugin();
        EXPECT_EQ(bx::alloc_testing::live_blocks(), live_);
    }

    // Writes the records as F and X lines of a snapshot file and loads it
    // in place of the current snapshot.
    void install(const std::vector<grant_record>& records) {
        std::string path = ::testing::TempDir() + "bx_user_grants_" +
                           ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".txt";
        {
            std::ofstream file(path, std::ios::trunc);
            for (const grant_record& record : records) {
                file << "F " << record.username;
                for (const std::string& pattern : record.grants) file << ' ' << pattern;
                file << '\n';
            }
            for (const grant_record& record : records) {
                if (record.exclusions.empty()) continue;
                file << "X " << record.username;
                for (const std::string& pattern : record.exclusions) file << ' ' << pattern;
                file << '\n';
            }
        }
        {
            bx::lock_guard hold(bx::g_plugin.snapshot_lock);
            bx::load_snapshot(bx::g_plugin.snapshot, path.c_str(), nullptr);
        }
        std::remove(path.c_str());
    }

    long live_ = 0;
};

// The questions on the installed snapshot, held still as the plugin holds it.
bool check(const char* username, const char* grant_name, bool default_answer) {
    bx::lock_guard hold(bx::g_plugin.snapshot_lock);
    return bx::user_grant_check(bx::g_plugin.snapshot, username, grant_name, default_answer);
}
bool check_branch(const char* username, const char* grant_name, bool default_answer) {
    bx::lock_guard hold(bx::g_plugin.snapshot_lock);
    return bx::user_grant_check_branch(bx::g_plugin.snapshot, username, grant_name, default_answer);
}

struct check_case {
    const char* username;
    const char* grant_name;
    bool default_answer;
    bool expected;
};

TEST_F(UserGrantsTest, ExclusionsGrantsAndDefaults) {
    install({
        {"alice", {"*"}, {"logs.private.*"}},
        {"bob", {}, {}},
        {"carol", {"logs.*", "relay.[s1|s2].logs.*"}, {"logs.secret"}},
        {"carol", {"*"}, {}},  // a second F record of the same user is never read
        {"dave", {"feed.*"}, {"*"}},
        {"erin", {"[*|x]"}, {}},
        {"frank", {"@admin"}, {}},
        {"gina", {"*"}, {"@admin"}},
        {"hank", {"logs.*"}, {"[@admin|x]"}},
    });
    const check_case cases[] = {
        {"alice", "logs.public.x", false, true},
        {"alice", "logs.private.x", true, false},
        {"alice", "", false, true},
        {"bob", "logs.public.x", true, true},
        {"bob", "logs.public.x", false, false},
        {"nobody", "logs.public.x", true, false},
        {"nobody", "logs.public.x", false, false},
        {"carol", "logs.public.x", false, true},
        {"carol", "relay.s2.logs.a", false, true},
        {"carol", "relay.s3.logs.a", false, false},
        {"carol", "logs.secret", true, false},
        {"carol", "actions.public", false, false},
        {"carol", "actions.public", true, true},
        {"dave", "feed.x", true, false},
        {"erin", "anything", false, true},
        {"frank", "anything", false, true},
        {"gina", "anything", true, false},
        {"gina", "", true, false},
        {"hank", "logs.x", true, false},
        {"Alice", "logs.public.x", true, false},
        {"alice", nullptr, true, false},
    };
    for (const check_case& c : cases) {
        EXPECT_EQ(check(c.username, c.grant_name, c.default_answer), c.expected)
            << c.username << " / " << (c.grant_name ? c.grant_name : "(null)") << " default "
            << c.default_answer;
    }
}

TEST_F(UserGrantsTest, AScratchFailureSkipsOnlyThatPattern) {
    install({{"alice", {"[x|logs.*]", "logs.*"}, {}}, {"bob", {"*"}, {"[logs.*|y]"}}});
    // Every group pattern fails to get its scratch memory: the grouped grant
    // cannot match, and the plain grant after it still does.
    bx::alloc_testing::fail_at(1, true);
    EXPECT_TRUE(check("alice", "logs.a", false));
    EXPECT_FALSE(check("alice", "other", false));
    // A grouped exclusion that cannot be tried excludes, whatever the grants.
    EXPECT_FALSE(check("bob", "logs.a", true));
    EXPECT_FALSE(check("bob", "other", true));
    bx::alloc_testing::reset();
    EXPECT_FALSE(check("bob", "logs.a", true));
    EXPECT_TRUE(check("bob", "other", false));
}

TEST_F(UserGrantsTest, EachScratchFailureInTurnEndsSafelyWithoutLeak) {
    install({{"alice", {"[a|b]", "[logs.*|y]", "[x|logs.public.*]"}, {"[q|logs.secret]", "[logs.hidden|z]"}}});
    struct sweep_case {
        const char* grant_name;
        bool full_answer;
    };
    // A grant whose scratch memory fails is skipped: for "logs.public.x" a
    // later grant still matches. An exclusion whose scratch memory fails
    // excludes: the two exclusions are tried first, so failing attempts 1
    // and 2 deny whatever the grants say.
    const sweep_case cases[] = {{"logs.public.x", true}, {"logs.secret", false}, {"other", false}};
    for (const sweep_case& c : cases) {
        for (long n = 1;; ++n) {
            long live = bx::alloc_testing::live_blocks();
            bx::alloc_testing::fail_at(n);
            bool answer = check("alice", c.grant_name, false);
            bool injected = bx::alloc_testing::failure_injected();
            bx::alloc_testing::reset();
            bool exclusion_failed = injected && n <= 2;
            EXPECT_EQ(bx::alloc_testing::live_blocks(), live) << c.grant_name << " failing at " << n;
            EXPECT_EQ(answer, c.full_answer && !exclusion_failed) << c.grant_name << " failing at " << n;
            if (!injected) break;
        }
    }
}

TEST_F(UserGrantsTest, BranchTruthTable) {
    install({
        {"granted_branch", {"actions.public.*"}, {}},
        {"excluded_parent", {"actions.public"}, {"actions.*"}},
        {"excluded_branch", {"*"}, {"actions.public.*"}},
        {"granted_name", {"actions.public"}, {}},
        {"empty", {}, {}},
        {"other", {"logs.*"}, {}},
        {"branch_literal", {"actions.public._"}, {}},
    });
    struct branch_case {
        const char* username;
        bool default_answer;
        bool expected;
    };
    const branch_case cases[] = {
        {"granted_branch", false, true},
        {"excluded_parent", true, false},
        {"excluded_branch", true, false},
        {"granted_name", false, true},
        {"empty", true, true},
        {"empty", false, false},
        {"other", true, true},
        {"other", false, false},
        {"branch_literal", false, true},
        {"missing", true, false},
    };
    for (const branch_case& c : cases) {
        EXPECT_EQ(check_branch(c.username, "actions.public", c.default_answer), c.expected)
            << c.username << " default " << c.default_answer;
    }
    EXPECT_FALSE(check_branch("granted_branch", nullptr, true));
}

TEST_F(UserGrantsTest, LongNamesGiveABranchNameCutTo127) {
    const std::string name(130, 'n');
    const std::string cut_branch = name.substr(0, 127);  // the "._" falls off
    const std::string name_126(126, 'm');
    install({
        {"cut", {cut_branch}, {}},
        {"uncut", {name + "._"}, {}},
        {"half", {name_126 + "."}, {}},
    });
    EXPECT_TRUE(check_branch("cut", name.c_str(), false));
    EXPECT_FALSE(check_branch("uncut", name.c_str(), false));
    // 126 characters leave room for the dot only.
    EXPECT_TRUE(check_branch("half", name_126.c_str(), false));
}

}  // namespace
