// strip_topic_root and the two guards, as tables over server identities
// of eight characters, longer ones and none.
#include <gtest/gtest.h>

#include <string>

#include "acl/topic_guards.h"
#include "acl/topic_root.h"

namespace {

// The root must be followed by '/', and it is cut together with that slash. The next level is cut
// too when it equals the identity exactly (case counts) or is '+', but only if a '/' follows it:
// "brixalert/0a1b2c3d" yields "0a1b2c3d" and "brixalert/+/" yields "". An empty identity leaves
// every level in place except '+'. An identity of any length is cut. A topic not starting with the
// root plus '/' yields null.
TEST(StripTopicRoot, TableOfTopics) {
    struct strip_case {
        const char* topic;
        const char* root;
        const char* server_id;
        const char* expected;  // null: not under the root
    };
    const strip_case cases[] = {
        {"brixalert/0a1b2c3d/logs/public/x", "brixalert", "0a1b2c3d", "logs/public/x"},
        {"brixalert/logs/public/x", "brixalert", "0a1b2c3d", "logs/public/x"},
        {"brixalert/+/logs/public/x", "brixalert", "0a1b2c3d", "logs/public/x"},
        {"brixalert/+", "brixalert", "0a1b2c3d", "+"},
        {"brixalert/+/", "brixalert", "0a1b2c3d", ""},
        {"brixalert/0A1B2C3D/x", "brixalert", "0a1b2c3d", "0A1B2C3D/x"},
        {"brixalert/0a1b2c3d", "brixalert", "0a1b2c3d", "0a1b2c3d"},
        {"brixalert/0a1b2c3d/", "brixalert", "0a1b2c3d", ""},
        {"brixalert/0a1b2c3dx/y", "brixalert", "0a1b2c3d", "0a1b2c3dx/y"},
        {"brixalert/0a1b2c3d/x", "brixalert", "", "0a1b2c3d/x"},
        {"brixalert/+/x", "brixalert", "", "x"},
        {"brixalert/server-long-id/x", "brixalert", "server-long-id", "x"},
        {"brixalert/", "brixalert", "0a1b2c3d", ""},
        {"brixalert", "brixalert", "0a1b2c3d", nullptr},
        {"brixalertx/a", "brixalert", "0a1b2c3d", nullptr},
        {"brixview/0a1b2c3d/status", "brixalert", "0a1b2c3d", nullptr},
        {"brixview/0a1b2c3d/status", "brixview", "0a1b2c3d", "status"},
        {"brixview/feed/x", "brixview", "0a1b2c3d", "feed/x"},
        {"brixview/+/feed/#", "brixview", "0a1b2c3d", "feed/#"},
        {"", "brixview", "0a1b2c3d", nullptr},
    };
    // Each row names its own root and identity, so the same topic is tried under two roots and
    // under a long and an empty identity.
    for (const strip_case& c : cases) {
        const char* rest = bx::strip_topic_root(c.topic, c.root, c.server_id);
        std::string label = std::string("topic '") + c.topic + "' root " + c.root + " S '" + c.server_id + "'";
        if (c.expected == nullptr) {
            EXPECT_EQ(rest, nullptr) << label;
        } else {
            ASSERT_NE(rest, nullptr) << label;
            EXPECT_STREQ(rest, c.expected) << label;
            // A pointer comparison: a non-null result must lie at or after the start of the
            // caller's topic, as a suffix of that string rather than a copy.
            EXPECT_GE(rest, c.topic) << label << ": the result points into the topic";
        }
    }
}

// A topic counts only when its first level is exactly "inbox" followed by '/', even with nothing
// after the slash. "inbox" at a later level, or as the start of a longer level, does not count.
TEST(TopicGuards, InboxGuard) {
    EXPECT_TRUE(bx::is_inbox_topic("inbox/p/x"));
    EXPECT_TRUE(bx::is_inbox_topic("inbox/"));
    EXPECT_FALSE(bx::is_inbox_topic("inbox"));
    EXPECT_FALSE(bx::is_inbox_topic("inboxes/x"));
    EXPECT_FALSE(bx::is_inbox_topic("x/inbox/y"));
}

// A topic is foreign when the level after a brixalert or brixview root is eight lowercase hex
// characters that differ from the identity; that level may end the topic. Uppercase, non-hex,
// seven or nine characters, '+', other roots and an empty identity all give false. So when the
// identity is not eight hex characters, every such level is foreign, and the identity's own level
// is never read as a server.
TEST(TopicGuards, ForeignServerGuardTable) {
    struct guard_case {
        const char* topic;
        const char* server_id;
        bool foreign;
    };
    const guard_case cases[] = {
        {"brixalert/0a1b2c3e/logs/public/x", "0a1b2c3d", true},
        {"brixview/0a1b2c3e/status", "0a1b2c3d", true},
        {"brixalert/0a1b2c3e", "0a1b2c3d", true},
        {"brixalert/0a1b2c3d/logs/public/x", "0a1b2c3d", false},
        {"brixalert/0a1b2c3d", "0a1b2c3d", false},
        {"brixview/0a1b2c3d/feed/x", "0a1b2c3d", false},
        {"brixalert/0A1B2C3E/x", "0a1b2c3d", false},
        {"brixalert/0a1b2c3/x", "0a1b2c3d", false},
        {"brixalert/0a1b2c3ef/x", "0a1b2c3d", false},
        {"brixalert/0a1b2c3g/x", "0a1b2c3d", false},
        {"brixalert/+/x", "0a1b2c3d", false},
        {"brixalert/logs/public/x", "0a1b2c3d", false},
        {"other/0a1b2c3e/x", "0a1b2c3d", false},
        {"brixalert0a1b2c3e/x", "0a1b2c3d", false},
        {"brixalert/0a1b", "0a1b2c3d", false},
        // An identity longer than eight characters never equals a segment.
        {"brixalert/0a1b2c3d/x", "0a1b2c3d9", true},
        {"brixview/deadbeef", "long-identity", true},
        {"brixalert/long-identity/x", "long-identity", false},
        // Without an identity the guard is off.
        {"brixalert/0a1b2c3e/x", "", false},
        {"brixview/deadbeef/status", "", false},
    };
    for (const guard_case& c : cases) {
        EXPECT_EQ(bx::is_foreign_server_topic(c.topic, c.server_id), c.foreign)
            << "topic '" << c.topic << "' S '" << c.server_id << "'";
    }
}

// With no identity known, a level after a brixalert or brixview root is denied when it is eight
// lowercase hex characters, whether or not it ends the topic, or when it is '+' followed by '/'. A
// bare "+", "+x", "#" and other shapes fall through.
TEST(TopicGuards, ServerLevelWhileIdentityUnknownTable) {
    struct guard_case {
        const char* topic;
        bool denied;  // with no identity known
    };
    const guard_case cases[] = {
        {"brixalert/0a1b2c3d/x", true},
        {"brixview/deadbeef/status", true},
        {"brixalert/01234567", true},
        {"brixalert/+/logs/public/x", true},
        {"brixview/+/", true},
        // Not read as a server level: decided as before.
        {"brixalert/+", false},
        {"brixalert/+x/y", false},
        {"brixalert/#", false},
        {"brixalert/0A1B2C3D/x", false},
        {"brixalert/0a1b2c3/x", false},
        {"brixalert/0a1b2c3de/x", false},
        {"brixalert/0a1b2c3g/x", false},
        {"brixalert/logs/public/x", false},
        {"brixalert/", false},
        {"brixalert", false},
        {"other/0a1b2c3d/x", false},
        {"other/+/x", false},
        {"brixalert0a1b2c3d/x", false},
    };
    for (const guard_case& c : cases) {
        EXPECT_EQ(bx::names_server_while_identity_unknown(c.topic, ""), c.denied) << "topic '" << c.topic << "'";
        // Any known identity turns this guard off, checked here for every row, including those
        // denied above.
        EXPECT_FALSE(bx::names_server_while_identity_unknown(c.topic, "0a1b2c3d"))
            << "topic '" << c.topic << "' with an identity known";
    }
}

}  // namespace
