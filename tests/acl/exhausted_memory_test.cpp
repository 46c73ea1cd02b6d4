// Exhausted memory never turns a denied access rule or protected-prefix
// answer into an allowed one: a lost capture denies, and the prefix test
// allocates nothing.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "acl/access_rules.h"
#include "acl/protected_prefixes.h"
#include "support/decision_inputs.h"
#include "util/alloc.h"

namespace {

// Grants plain every feed.rule name but excludes feed.rule.z; the R line names its grant from the
// topic's last level, so the topic ending in rule/z asks for feed.rule.z.
const char* const rules_snapshot =
    "F plain feed.rule.*\n"
    "X plain feed.rule.z\n"
    "R -1 brixview/+/feed/rule/+ feed.rule.{1} public\n";

TEST(ExhaustedMemoryTest, ALostCaptureDeniesInsteadOfAskingAnotherGrant) {
    bx_test::decision_inputs inputs(rules_snapshot);
    inputs.set_session(bx_test::session_fields{.username = "plain"});
    const char* topic = "brixview/0a1b2c3d/feed/rule/z";
    auto rules = [&inputs](const char* checked) {
        return bx::check_access_rules(inputs.view(bx::access_kind::read, checked));
    };
    ASSERT_EQ(rules(topic), bx::verdict::deny);  // excluded
    ASSERT_EQ(rules("brixview/0a1b2c3d/feed/rule/y"), bx::verdict::allow);
    // Fails the nth allocation, raising n until a run finishes with no failure injected, so every
    // allocation the check makes has failed once; each run must still deny rather than fall back
    // to another grant.
    for (long n = 1;; ++n) {
        bx::alloc_testing::fail_at(n);
        bx::verdict outcome = rules(topic);
        bool injected = bx::alloc_testing::failure_injected();
        bx::alloc_testing::reset();
        EXPECT_EQ(outcome, bx::verdict::deny) << "allocation " << n << " failing";
        if (!injected) break;
    }
}

TEST(ExhaustedMemoryTest, PrefixTestNeedsNoMemory) {
    struct prefix_case {
        const char* topic;
        bool is_protected;
    };
    // The expected results show a match that is not bounded by levels, so internals is protected,
    // and a server level that counts only as + or the given id, so 0a1b2c3e is not.
    const prefix_case cases[] = {
        {"brixview/+/feed/internal/x", true},
        {"brixview/0a1b2c3d/feed/internal", true},
        {"brixview/feed/internals", true},
        {"brixview/+/feed/private/x", false},
        {"brixview/0a1b2c3d/feed/intern", false},
        {"brixview/0a1b2c3e/feed/internal/x", false},
        {"brixview/+", false},
    };
    bx::string_list prefixes{};
    bx::string_list_append(prefixes, "brixview/feed/internal");
    // Arms a failure for the first allocation; failure_injected still being false after all cases
    // shows protecting_prefix allocated nothing.
    bx::alloc_testing::fail_at(1, true);
    for (const auto& c : cases) {
        EXPECT_EQ(bx::protecting_prefix(prefixes, c.topic, "0a1b2c3d") >= 0, c.is_protected) << c.topic;
    }
    EXPECT_FALSE(bx::alloc_testing::failure_injected());
    bx::alloc_testing::reset();
    bx::string_list_release(prefixes);
}

}  // namespace
