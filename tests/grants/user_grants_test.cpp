// user_grant_check and user_grant_check_branch against small snapshots
// installed by hand: exclusions over grants, missing and empty F records,
// duplicate records, the branch truth table and the branch name's length.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "grants/user_grants.h"
#include "plugin/plugin_state.h"
#include "support/plugin_harness.h"
#include "util/alloc.h"
#include "util/grow_array.h"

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
        release_records();
        bx_test::cleanup_plugin();
        EXPECT_EQ(bx::alloc_testing::live_blocks(), live_);
    }

    // Replaces the snapshot's grant records, in the order given.
    void install(const std::vector<grant_record>& records) {
        release_records();
        bx::record_table<bx::user_grants>& table = bx::g_plugin.snapshot.grants;
        ASSERT_EQ(bx::grow_array(table.records, table.capacity, static_cast<int32_t>(records.size())), 1);
        for (const grant_record& source : records) {
            bx::user_grants& record = table.records[table.count++];
            record.username = bx::mem_strdup(source.username.c_str());
            for (const std::string& pattern : source.grants) bx::string_list_append(record.grants, pattern.c_str());
            for (const std::string& pattern : source.exclusions) {
                bx::string_list_append(record.exclusions, pattern.c_str());
            }
        }
    }

    void release_records() {
        bx::record_table<bx::user_grants>& table = bx::g_plugin.snapshot.grants;
        for (int32_t i = 0; i < table.count; ++i) {
            bx::mem_free(table.records[i].username);
            bx::string_list_release(table.records[i].grants);
            bx::string_list_release(table.records[i].exclusions);
        }
        bx::mem_free(table.records);
        table = {};
    }

    long live_ = 0;
};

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
        {"Alice", "logs.public.x", true, false},
        {"alice", nullptr, true, false},
    };
    for (const check_case& c : cases) {
        EXPECT_EQ(bx::user_grant_check(c.username, c.grant_name, c.default_answer), c.expected)
            << c.username << " / " << (c.grant_name ? c.grant_name : "(null)") << " default "
            << c.default_answer;
    }
}

TEST_F(UserGrantsTest, AScratchFailureSkipsOnlyThatPattern) {
    install({{"alice", {"[x|logs.*]", "logs.*"}, {"[logs.*|y]"}}});
    // Every group pattern fails to get its scratch memory: the exclusion
    // cannot match, and the plain grant after the grouped one still does.
    bx::alloc_testing::fail_at(1, true);
    EXPECT_TRUE(bx::user_grant_check("alice", "logs.a", false));
    bx::alloc_testing::reset();
    EXPECT_FALSE(bx::user_grant_check("alice", "logs.a", true));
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
        EXPECT_EQ(bx::user_grant_check_branch(c.username, "actions.public", c.default_answer), c.expected)
            << c.username << " default " << c.default_answer;
    }
    EXPECT_FALSE(bx::user_grant_check_branch("granted_branch", nullptr, true));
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
    EXPECT_TRUE(bx::user_grant_check_branch("cut", name.c_str(), false));
    EXPECT_FALSE(bx::user_grant_check_branch("uncut", name.c_str(), false));
    // 126 characters leave room for the dot only.
    EXPECT_TRUE(bx::user_grant_check_branch("half", name_126.c_str(), false));
}

}  // namespace
