// Exhausted memory never turns a denied access rule or protected-prefix
// answer into an allowed one: a lost capture denies, and the prefix test
// allocates nothing.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "acl/access_rules.h"
#include "acl/protected_prefixes.h"
#include "support/plugin_harness.h"
#include "support/snapshot_file.h"
#include "support/test_clock.h"
#include "util/alloc.h"

namespace {

class ExhaustedMemoryTest : public ::testing::Test {
protected:
    void SetUp() override {
        path_ = bx_test::scratch_path("acl_exhausted_memory.txt");
        ASSERT_TRUE(bx_test::write_snapshot(path_,
                                            "F plain feed.rule.*\n"
                                            "X plain feed.rule.z\n"
                                            "R -1 brixview/+/feed/rule/+ feed.rule.{1} public\n",
                                            1600000000));
        ASSERT_EQ(bx_test::init_plugin({{"server_id", "0a1b2c3d"},
                                        {"snapshot_path", path_},
                                        {"protected_prefix", "brixview/feed/internal"}}),
                  0);
    }
    void TearDown() override {
        bx_test::cleanup_plugin();
        std::remove(path_.c_str());
    }
    bx_test::test_clock clock_;
    std::string path_;
};

TEST_F(ExhaustedMemoryTest, ALostCaptureDeniesInsteadOfAskingAnotherGrant) {
    const char* topic = "brixview/0a1b2c3d/feed/rule/z";
    ASSERT_EQ(bx::check_access_rules(topic, 1, "plain"), bx::verdict::deny);  // excluded
    ASSERT_EQ(bx::check_access_rules("brixview/0a1b2c3d/feed/rule/y", 1, "plain"), bx::verdict::allow);
    for (long n = 1;; ++n) {
        bx::alloc_testing::fail_at(n);
        bx::verdict outcome = bx::check_access_rules(topic, 1, "plain");
        bool injected = bx::alloc_testing::failure_injected();
        bx::alloc_testing::reset();
        EXPECT_EQ(outcome, bx::verdict::deny) << "allocation " << n << " failing";
        if (!injected) break;
    }
}

TEST_F(ExhaustedMemoryTest, PrefixTestNeedsNoMemory) {
    struct prefix_case {
        const char* topic;
        bool is_protected;
    };
    const prefix_case cases[] = {
        {"brixview/+/feed/internal/x", true},
        {"brixview/0a1b2c3d/feed/internal", true},
        {"brixview/feed/internals", true},
        {"brixview/+/feed/private/x", false},
        {"brixview/0a1b2c3d/feed/intern", false},
        {"brixview/0a1b2c3e/feed/internal/x", false},
        {"brixview/+", false},
    };
    bx::alloc_testing::fail_at(1, true);
    for (const auto& c : cases) {
        EXPECT_EQ(bx::is_protected_topic(c.topic, "0a1b2c3d"), c.is_protected) << c.topic;
    }
    EXPECT_FALSE(bx::alloc_testing::failure_injected());
    bx::alloc_testing::reset();
}

}  // namespace
