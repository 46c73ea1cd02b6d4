// The operator-configured steps through the broker entry point: key-topic
// lists, access rules with templates on feed topics, protected prefixes,
// and their out-of-memory paths.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "access_world.h"
#include "support/test_clock.h"
#include "util/alloc.h"

namespace {

using namespace acl_test;

const std::string S = "brixalert/0a1b2c3d/";
const std::string V = "brixview/0a1b2c3d/";

class OperatorRulesTest : public access_world {
protected:
    std::map<std::string, struct mosquitto*> login_all(const std::vector<std::string>& names) {
        std::map<std::string, struct mosquitto*> clients;
        int number = 1;
        for (const std::string& name : names) clients[name] = login(number++, name);
        return clients;
    }
};

TEST_F(OperatorRulesTest, OnlyTheFirstKeyTopicRecordOfAUserCounts) {
    add_account("plugin_key_d", {.features = "*"});
    add_account("plugin_key_e", {.features = "*"});
    start("F plugin_key_d *\nF plugin_key_e *\n"
          "S plugin_key_d\nS plugin_key_d brixview/+/status\n"
          "S plugin_key_e brixview/+/status\nS plugin_key_e brixview/+/feed/#\n");
    expect_cases(login_all({"plugin_key_d", "plugin_key_e"}), {
        {"plugin_key_d", rd, V + "status", denied},
        {"plugin_key_e", rd, V + "status", allowed},
        {"plugin_key_e", rd, V + "feed/x", denied},
    });
}

TEST_F(OperatorRulesTest, AccessRulesDecideFeedTopics) {
    add_account("fan", {.features = ""});
    add_account("plain", {.features = ""});
    add_account("nogrants", {.features = ""});
    const std::string hundred(100, 'h');
    start(
        "R -1 brixview/+/feed/private/+ feed.private.{1} public\n"
        "R 4 brixview/+/feed/+/+ feed.{1}.{2}\n"
        "R 4 brixview/+/feed/# feed.{0}\n"
        "R 1 brixview/+/feed/t/+/+ t.{3}.{01}.{1\n"
        "R 1 brixview/+/feed/rep/+ {1}{1}{1}\n"
        "R 1 brixview/+/feed/a/# deny.template\n"
        "R 1 brixview/+/feed/a/x feed.all public\n"
        "R 1 brixview/+/feed/# feed.all public\n"
        "R -1 brixview/+/states/# states.never public\n"
        "R -1 brixalert/# alert.never\n"
        "R -1 brixview/+/status status.never\n"
        "R 2 brixview/+/feed/w/# feed.write public\n"
        "F fan feed.news.sport feed.+ t.{3}.x.{1 " + hundred + hundred + "\n"
        "X fan feed.all\n"
        "F plain\n");
    expect_cases(login_all({"fan", "plain", "nogrants"}), {
        // A matching rule decides the private feed, without the feature.
        {"plain", sub, V + "feed/private/x", allowed},  // public: the F record's default
        {"plain", rd, V + "feed/private/x", allowed},
        {"nogrants", rd, V + "feed/private/x", denied},  // no F record: public does not help
        // Captures S, news and sport fill "feed.{1}.{2}" for a subscription.
        {"fan", sub, V + "feed/news/sport", allowed},
        {"fan", sub, V + "feed/news/weather", denied},
        {"plain", sub, V + "feed/news/sport", denied},  // not public: default false
        // Reads pass over the subscription rules to the next candidates.
        {"plain", rd, V + "feed/news/sport", allowed},  // feed.all, public
        {"fan", rd, V + "feed/news/sport", denied},     // feed.all excluded
        // A subscription is matched as text: '+' captures "+", and a '+'
        // level of the filter never matches "#" followed by more levels.
        {"fan", sub, "brixview/+/feed/#", allowed},  // feed.+
        {"plain", sub, "brixview/+/feed/#", denied},
        {"fan", sub, V + "feed/#", denied},  // feed.0a1b2c3d
        // Out-of-range, leading-zero and unterminated placeholders.
        {"fan", rd, V + "feed/t/x/y", allowed},  // t.{3}.x.{1
        {"plain", rd, V + "feed/t/x/y", denied},
        // The budget cut: a third copy of a 100-character capture does not fit.
        {"fan", rd, V + "feed/rep/" + hundred, allowed},
        {"plain", rd, V + "feed/rep/" + hundred, denied},
        // The first matching candidate decides, even when its answer is no.
        {"plain", rd, V + "feed/a/x", denied},
        {"plain", rd, V + "feed/b/x", allowed},
        // Rules naming other subtrees have no effect.
        {"plain", rd, V + "states/a/b", denied},  // the view rules' default false
        {"plain", rd, S + "heartbeat", allowed},
        {"plain", rd, V + "status", allowed},
        // Feed writes are denied before any rule.
        {"plain", wr, V + "feed/w/x", denied},
    });
}

// A prefix is a plain byte prefix of the topic, or of the topic without its
// server level when that level is S or '+'; only feed topics are fenced.
TEST_F(OperatorRulesTest, ProtectedPrefixesFenceFeedTopics) {
    add_account("user", {.features = ""});
    add_account("star", {.features = "*"});
    start("R -1 brixview/+/feed/internal/open feed.open public\n"
          "F user\nF star\n",
          "0a1b2c3d", {"brixview/feed/internal", "brixview/0a1b2c3d/feed/vault", "brixview/0a1b2c3d/states",
                       "brixalert"});
    expect_cases(login_all({"user", "star"}), {
        {"user", rd, V + "feed/internal/x", denied},
        {"star", rd, V + "feed/internal/x", allowed},
        {"user", sub, V + "feed/internal/x", allowed},
        {"user", sub, "brixview/+/feed/internal/#", allowed},
        {"user", rd, "brixview/+/feed/internal/x", denied},
        {"user", rd, "brixview/feed/internal/x", denied},
        {"user", rd, V + "feed/internals", denied},  // plain prefix comparison
        {"user", rd, V + "feed/intern", allowed},
        {"user", rd, V + "feed/public/x", allowed},
        // The second prefix, written with the server level.
        {"user", rd, V + "feed/vault/x", denied},
        {"star", rd, V + "feed/vault/x", allowed},
        {"user", rd, "brixview/feed/vault/x", allowed},
        // A matching access rule decides first.
        {"user", rd, V + "feed/internal/open", allowed},
        // Prefixes for other subtrees have no effect.
        {"user", rd, V + "states/a/b", denied},  // view rules: no grant
        {"user", sub, V + "states/a/#", allowed},
        {"user", rd, S + "heartbeat", allowed},
    });
}

TEST_F(OperatorRulesTest, EmptyPrefixFencesEveryFeedTopic) {
    add_account("user", {.features = ""});
    add_account("star", {.features = "*"});
    start("F user\nF star\n", "0a1b2c3d", {""});
    expect_cases(login_all({"user", "star"}), {
        {"user", rd, V + "feed/x", denied},
        {"user", rd, "brixview/feed/x", denied},
        {"star", rd, V + "feed/x", allowed},
        {"user", sub, V + "feed/#", allowed},
        {"user", rd, V + "other/x", allowed},
        {"user", rd, S + "heartbeat", allowed},
    });
}

// The shortened topic is compared in place, without a heap buffer, so no
// failing allocation changes whether a feed topic is protected; nothing
// leaks either way.
TEST_F(OperatorRulesTest, PrefixTestIsUntouchedByFailingAllocations) {
    add_account("user", {.features = ""});
    add_account("star", {.features = "*"});
    start("F user\nF star\n", "0a1b2c3d", {"brixview/feed/internal"});
    auto clients = login_all({"user", "star"});
    // A still clock keeps the snapshot poll from reloading between runs.
    bx_test::test_clock clock;
    check_access(clients.at("user"), rd, V.c_str());
    struct oom_case {
        const char* who;
        int access;
    };
    const oom_case cases[] = {{"user", rd}, {"star", rd}, {"user", sub}};
    const std::string topic = V + "feed/open/x";
    for (const oom_case& c : cases) {
        long live = bx::alloc_testing::live_blocks();
        for (long n = 1;; ++n) {
            bx::alloc_testing::reset();
            bx::alloc_testing::fail_at(n);
            int result = check_access(clients.at(c.who), c.access, topic.c_str());
            bool injected = bx::alloc_testing::failure_injected();
            bx::alloc_testing::reset();
            EXPECT_EQ(result, allowed) << c.who << " " << kind_name(c.access) << ", failing allocation " << n;
            EXPECT_EQ(bx::alloc_testing::live_blocks(), live) << c.who << ", failing allocation " << n;
            if (!injected) break;
        }
    }
}

// Out of memory while capturing, copying the template or building the name
// denies: a lost capture would shift the placeholders onto other text (here
// the literal "feed.{2}", which the user holds). Nothing leaks either way.
TEST_F(OperatorRulesTest, AccessRuleOutOfMemoryDeniesAndLeaksNothing) {
    add_account("fan", {.features = ""});
    start("R 1 brixview/+/feed/+/+ feed.{2}\nF fan feed.sport feed.{2}\n");
    struct mosquitto* fan = login(1, "fan");
    const std::string topic = V + "feed/news/sport";
    bx_test::test_clock clock;
    check_access(fan, rd, V.c_str());
    bx::alloc_testing::reset();
    ASSERT_EQ(check_access(fan, rd, topic.c_str()), allowed);
    const long clean_attempts = bx::alloc_testing::attempts();
    ASSERT_GE(clean_attempts, 2);
    long live = bx::alloc_testing::live_blocks();
    for (long n = 1;; ++n) {
        bx::alloc_testing::reset();
        bx::alloc_testing::fail_at(n);
        int result = check_access(fan, rd, topic.c_str());
        bool injected = bx::alloc_testing::failure_injected();
        bx::alloc_testing::reset();
        // The capture list, its three copies, the template copy and the name
        // are the last six allocations.
        bool in_rule = injected && n >= clean_attempts - 5;
        EXPECT_EQ(result, in_rule ? denied : allowed) << "failing allocation " << n;
        EXPECT_EQ(bx::alloc_testing::live_blocks(), live) << "failing allocation " << n;
        if (!injected) break;
    }
}

}  // namespace
