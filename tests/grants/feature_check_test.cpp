// feature_check: the item forms against names, missing and empty feature
// lists, dropped sessions, and exhausted memory.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "grants/feature_check.h"
#include "plugin/access_check.h"
#include "platform/lock.h"
#include "plugin/plugin_state.h"
#include "session/session_table.h"
#include "support/plugin_harness.h"
#include "util/alloc.h"

namespace {

// Each test starts the plugin with server_id given directly and a snapshot path that does not
// exist, which init_plugin still accepts with 0; the live block count is compared after cleanup.
class FeatureCheckTest : public ::testing::Test {
protected:
    void SetUp() override {
        live_ = bx::alloc_testing::live_blocks();
        ASSERT_EQ(bx_test::init_plugin({{"server_id", "0a1b2c3d"},
                                        {"snapshot_path", "/nonexistent/bx_feature_test.txt"}}),
                  0);
    }

    void TearDown() override {
        bx_test::cleanup_plugin();
        EXPECT_EQ(bx::alloc_testing::live_blocks(), live_);
    }

    // A logged-in session of `client` holding `features`.
    static void log_in(const void* client, const std::vector<std::string>& features) {
        bx::lock_guard hold(bx::g_plugin.sessions_lock);
        bx::client_session* record = bx::claim_session(bx::g_plugin.sessions, client);
        ASSERT_NE(record, nullptr);
        // Releasing the old features before appending means a second log_in for the same client
        // replaces its list rather than extending it, which ItemsAgainstNames relies on as it
        // reuses handles[0] for every case.
        bx::string_list_release(record->features);
        record->client = client;
        record->in_use = 1;
        for (const std::string& feature : features) bx::string_list_append(record->features, feature.c_str());
    }

    long live_ = 0;
};

// Only the addresses of these ints are used, as four distinct client keys.
int handles[4];

TEST_F(FeatureCheckTest, ItemsAgainstNames) {
    struct feature_case {
        std::vector<std::string> items;
        const char* name;
        bool expected;
    };
    // An empty list matches nothing and '*' matches every name, even an empty one. An item ending
    // in '.*' with text before it matches names that start with that text and its dot, so 'a.*'
    // takes 'a.b.c' and 'a.' but not 'a'. Every other item, '.*' alone included, must equal the
    // name exactly, case included.
    const feature_case cases[] = {
        {{}, "*", false},
        {{}, "feed.private", false},
        {{"*"}, "feed.private", true},
        {{"*"}, "*", true},
        {{"*"}, "", true},
        {{"feed.*"}, "feed.private", true},
        {{"feed.private"}, "feed.private", true},
        {{"feed"}, "feed.private", false},
        {{"feed.priv*"}, "feed.private", false},
        {{"*.private"}, "feed.private", false},
        {{"feed.*"}, "feed", false},
        {{"a.*"}, "a.b.c", true},
        {{"a.b.*"}, "a.b.c", true},
        {{"a.c.*", "b.*"}, "a.b.c", false},
        {{"x", "a.*"}, "a.", true},
        {{"a.*"}, "a", false},
        {{"a"}, "a", true},
        {{"b"}, "a", false},
        {{".*"}, ".x", false},
        {{".*"}, ".*", true},
        {{".*"}, "..", false},
        {{"feed.*"}, "*", false},
        {{"*.*"}, "*", false},
        {{"a"}, "", false},
        {{"logs.*", "feed.*"}, "feed.private", true},
        {{"Feed.*"}, "feed.private", false},
    };
    for (const feature_case& c : cases) {
        log_in(&handles[0], c.items);
        std::string items;
        for (const std::string& item : c.items) items += "'" + item + "' ";
        EXPECT_EQ(bx::live_session_holds(&handles[0], c.name), c.expected) << "[" << items << "] for '" << c.name << "'";
    }
}

// Dropping one client's session must leave every other client's session and answers unchanged.
TEST_F(FeatureCheckTest, OnlyTheClientsOwnLiveSessionCounts) {
    log_in(&handles[0], {"*"});
    log_in(&handles[1], {"feed.*"});
    EXPECT_FALSE(bx::live_session_holds(&handles[2], "*")) << "never logged in";
    EXPECT_FALSE(bx::live_session_holds(&handles[1], "*"));
    EXPECT_TRUE(bx::live_session_holds(&handles[1], "feed.private"));

    {
        bx::lock_guard hold(bx::g_plugin.sessions_lock);
        // drop_client_session is called with sessions_lock held, as is every direct table access
        // in these tests.
        bx::drop_client_session(bx::g_plugin.sessions, &handles[0]);
    }
    EXPECT_FALSE(bx::live_session_holds(&handles[0], "*")) << "dropped";
    EXPECT_FALSE(bx::live_session_holds(&handles[0], "feed.private")) << "dropped";
    EXPECT_TRUE(bx::live_session_holds(&handles[1], "feed.private"));
}

// last_use is read under the lock before and after the check, and the check must leave it
// unchanged.
TEST_F(FeatureCheckTest, DoesNotStampTheSession) {
    log_in(&handles[0], {"feed.*"});
    uint64_t last_use = 0;
    {
        bx::lock_guard hold(bx::g_plugin.sessions_lock);
        last_use = bx::find_session(bx::g_plugin.sessions, &handles[0])->last_use;
    }
    EXPECT_TRUE(bx::live_session_holds(&handles[0], "feed.private"));
    // The guard holds the lock until the test ends, which covers the second read.
    bx::lock_guard hold(bx::g_plugin.sessions_lock);
    EXPECT_EQ(bx::find_session(bx::g_plugin.sessions, &handles[0])->last_use, last_use);
}

// With allocation made to fail from the first attempt, a prefix item cannot be tried and answers
// false, while an exact item still matches. After reset, the block count must be back to its
// earlier value and both names are held again.
TEST_F(FeatureCheckTest, ExhaustedMemoryAnswersFalseForPrefixItemsOnly) {
    log_in(&handles[0], {"feed.*", "exact.name"});
    struct memory_case {
        const char* name;
        bool expected;
    };
    const memory_case cases[] = {{"feed.private", false}, {"exact.name", true}};
    for (const memory_case& c : cases) {
        long live = bx::alloc_testing::live_blocks();
        bx::alloc_testing::fail_at(1, true);
        EXPECT_EQ(bx::live_session_holds(&handles[0], c.name), c.expected) << c.name;
        bx::alloc_testing::reset();
        EXPECT_EQ(bx::alloc_testing::live_blocks(), live) << c.name;
        EXPECT_TRUE(bx::live_session_holds(&handles[0], c.name)) << c.name;
    }
}

}  // namespace
