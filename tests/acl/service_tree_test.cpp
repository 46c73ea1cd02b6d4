// The service topic tree through the broker entry point: the guards under
// different server identities, and the decision table for clients without
// a session, logged-in clients and plugin-key users.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

#include "access_world.h"

namespace {

using namespace acl_test;

// The fixture adds nothing of its own. The test below drives access_world's add_account, start,
// login, expect_cases and stop directly, once per server identity.
class ServiceTreeTest : public access_world {};

// S is this broker's identity; a topic's second level that looks like an
// identity but is not S is another broker's and is refused to everyone.
TEST_F(ServiceTreeTest, GuardsUnderEachKindOfServerIdentity) {
    // One server configuration with its expected decisions. The label is fed to SCOPED_TRACE, so a
    // failing row names the identity it ran under.
    struct identity_case {
        const char* label;
        std::optional<std::string> server_id;  // unset: none configured, none served
        std::vector<access_case> cases;
    };
    // Three configurations. The first is an eight-character identity, tested against near misses.
    // A last character of 'e' is another broker's and is denied. Upper case and seven or nine
    // characters are not read as a server level and are allowed. The second, a nine-character
    // identity, turns the eight-character string into another broker's and denies it. The third
    // configures none.
    const std::vector<identity_case> identities = {
        {"S = 0a1b2c3d", "0a1b2c3d", {
            {"user", rd, "brixalert/0a1b2c3e/logs/public/x", denied},
            {"anon", sub, "brixalert/0a1b2c3e/logs/public", denied},
            {"user", rd, "brixview/0a1b2c3e/status", denied},
            {"user", rd, "brixview/0a1b2c3e", denied},
            {"user", rd, "brixalert/0a1b2c3d/logs/public/x", allowed},
            {"user", rd, "brixalert/logs/public/x", allowed},
            {"user", rd, "brixalert/+/logs/public/x", allowed},
            {"user", rd, "brixalert/0a1b2c3d/logs/public/hidden", denied},
            {"user", rd, "brixalert/logs/public/hidden", denied},
            {"user", rd, "brixalert/0A1B2C3D/x", allowed},  // not a server segment
            {"user", rd, "brixalert/0A1B2C3D/logs/private/x", allowed},
            {"user", rd, "brixalert/0a1b2c3/logs/private/x", allowed},
            {"user", rd, "brixalert/0a1b2c3de/logs/private/x", allowed},
            {"user", sub, "brixalert/+", allowed},
            {"user", rd, "inbox/T1/x", denied},
            {"user", sub, "inbox/#", denied},
            {"anon", sub, "inbox/T1/x", denied},
            {"user", wr, "inbox/T1/x", denied},
        }},
        {"S longer than eight characters", "0a1b2c3d9", {
            {"user", rd, "brixalert/0a1b2c3d/logs/public/x", denied},
            {"user", rd, "brixalert/0a1b2c3d9/logs/public/hidden", denied},  // stripped: a logs topic
            {"user", rd, "brixalert/0a1b2c3d9/logs/public/x", allowed},
            {"user", rd, "brixview/ffffffff", denied},
            {"user", rd, "brixalert/logs/public/x", allowed},
            {"anon", sub, "brixalert/0a1b2c3d9/logs/public", allowed},
        }},
        {"S empty", std::nullopt, {
            // A second level read as a server level once an identity is
            // known cannot be told to be this broker's: denied to everyone
            // the tree decides, not read as a topic without a server level.
            {"user", rd, "brixalert/0a1b2c3d/actions/T9/response", denied},
            {"user", rd, "brixalert/0a1b2c3d/logs/private/x", denied},
            {"user", rd, "brixalert/0a1b2c3e/logs/public/hidden", denied},
            {"user", rd, "brixalert/0a1b2c3d/heartbeat", denied},
            {"user", rd, "brixalert/0a1b2c3d", denied},
            {"user", rd, "brixview/0a1b2c3d/states/a/b", denied},
            {"user", rd, "brixview/0a1b2c3d/feed/private/x", denied},
            {"user", rd, "brixalert/+/logs/public/x", denied},
            {"user", sub, "brixalert/+/heartbeat", denied},
            {"key", rd, "brixalert/0a1b2c3d/logs/private/x", denied},
            {"anon", sub, "brixalert/0a1b2c3e/logs/public", denied},
            {"anon", sub, "brixalert/+/logs/public", denied},
            {"anon", sub, "brixview/0a1b2c3e/status", denied},
            // A scope sid is compared, never a server: scoped sessions keep their rules.
            {"scoped", rd, "brixalert/0a1b2c3d/heartbeat", allowed},
            // Topics without a server level are decided as before.
            {"user", rd, "brixalert/logs/public/x", allowed},
            {"user", rd, "brixalert/logs/public/hidden", denied},
            {"user", rd, "brixalert/0A1B2C3D/x", allowed},
            {"user", rd, "brixalert/0a1b2c3/x", allowed},
            {"user", rd, "brixalert/0a1b2c3d9/x", allowed},
            {"key", rd, "brixalert/heartbeat", allowed},
            {"anon", sub, "brixalert/+", allowed},
            {"anon", sub, "brixalert/#", allowed},
            {"anon", sub, "brixalert/logs/public", allowed},
            {"anon", sub, "brixview/status", allowed},
            {"user", rd, "inbox/T1/x", denied},
        }},
    };
    // Each identity gets its own accounts, start and stop. The next start can then take a
    // different server identity.
    for (const identity_case& identity : identities) {
        SCOPED_TRACE(identity.label);
        // The F line grants user logs.public.* and the X line excludes logs.public.hidden. This is
        // why .../logs/public/x is allowed while .../logs/public/hidden is denied under every
        // identity. Topic id T1 is the id the inbox/T1 rows name.
        add_account("user", {.features = "", .topic_id = "T1"});
        // The features "*" together with the key list "brixalert/#" let the key user read
        // brixalert/heartbeat when no identity is set.
        add_account("plugin_key_k", {.features = "*"});
        // The scope sid is the first identity's string. In the "S empty" table, a read of
        // brixalert/0a1b2c3d/heartbeat is still allowed because the sid is compared, not a server.
        add_account("scoped", {.scope_sid = "0a1b2c3d"});
        // identity.server_id is passed through unchanged, so std::nullopt starts the world with no
        // identity.
        start("F user logs.public.*\nX user logs.public.hidden\nF plugin_key_k *\nS plugin_key_k brixalert/#\n",
              identity.server_id);
        // The keys are the names used in the case rows. "anon" is a client handle that never logs
        // in, so it stands for a client without a session. Numbers 1 to 3 and 9 keep the handles
        // distinct.
        std::map<std::string, struct mosquitto*> clients{{"user", login(1, "user")},
                                                         {"key", login(2, "plugin_key_k")},
                                                         {"scoped", login(3, "scoped")},
                                                         {"anon", client_handle(9)}};
        expect_cases(clients, identity.cases);
        // Stopped before the next iteration so that the next start reads the snapshot under the
        // next identity.
        stop();
    }
}

// Snapshot for the table tests below. F lines list a user's feature patterns, X lines exclude
// patterns and S lines give a plugin-key user's topic filters. The cases read these records as
// follows. user's "states.a.b/c" admits a read of V + "states/a/b/c". "X user logs.public.a/b"
// denies logs/public/a/b but not logs/public/a/c, so everything after "public/" is asked as one
// feature. denied_actions is excluded from actions.* and so loses actions.public despite its F
// line. star and feeder have F records without patterns. plugin_key_c has an empty key list and
// plugin_key_b has none.
const char* const tree_snapshot =
    "F user logs.public.* logs.private.mine pings.private.mine states.a.b states.a.b/c\n"
    "X user logs.public.a/b\n"
    "F granted actions.public.* actions.private.*\n"
    "F denied_actions actions.public logs.public.x\n"
    "X denied_actions actions.*\n"
    "F star\n"
    "F feeder\n"
    "F plugin_key_a logs.public.* states.a.b\n"
    "F plugin_key_p\n"
    "S plugin_key_a brixview/+/feed/# brixalert/+/logs/# brixalert/+/ping/# brixalert/+/actions/#"
    " brixalert/+/heartbeat brixview/+/status brixview/+/states/# brixview/+/other/# brixalert/#\n"
    "S plugin_key_p brixalert/+/logs/public\n"
    "S plugin_key_c\n";

// The shared world for the three decision tables. Every test sees the same accounts, snapshot and
// logged-in clients.
class ServiceTreeTableTest : public access_world {
protected:
    // The base SetUp runs first. The accounts are added before start reads tree_snapshot, in the
    // same order as every other test here.
    void SetUp() override {
        access_world::SetUp();
        // The topic id T1 is what the rows match for actions/T1/response writes and logs/T1 reads.
        // A write to actions/T2/response is denied to this user.
        add_account("user", {.features = "", .topic_id = "T1"});
        add_account("granted", {.features = "", .topic_id = "T3"});
        add_account("denied_actions", {.features = "", .topic_id = "T4"});
        add_account("star", {.features = "*", .topic_id = "T2"});
        // The pattern feed.* admits feeder to feed/private topics and to the "+x" subscription
        // filter that user is denied.
        add_account("feeder", {.features = "feed.*"});
        // No features at all, unlike the empty string above. The rows show that logs/public/x is
        // then allowed without a feature question, while actions/public is denied for lack of an F
        // record.
        add_account("nofeatures", {});
        // K1 is the topic id the key user may write a response to (actions/K1/response) and read
        // at actions/K1 and ping/K1.
        add_account("plugin_key_a", {.features = "", .topic_id = "K1"});
        // A topic id of "public" makes S + "logs/public" this user's own topic. That is the only
        // way that bare topic is admitted to a subscription or a read.
        add_account("plugin_key_p", {.features = "", .topic_id = "public"});
        // plugin_key_b has "*" but no S line. The table shows that it is denied everywhere,
        // features notwithstanding.
        add_account("plugin_key_b", {.features = "*"});
        add_account("plugin_key_c", {.features = "*"});
        // A scoped session is decided before the key-list step. Its name starting with plugin_key_
        // does not put it through that step.
        add_account("plugin_key_s", {.scope_sid = "sc1"});
        start(tree_snapshot);
        // The order fixes the login numbers 1 to 11. The anon handle 40 lies outside that range.
        const char* names[] = {"user", "granted", "denied_actions", "star", "feeder", "nofeatures",
                               "plugin_key_a", "plugin_key_p", "plugin_key_b", "plugin_key_c", "plugin_key_s"};
        int number = 1;
        for (const char* name : names) clients_[name] = login(number++, name);
        // This entry is never logged in. It is the client without a session that the first table
        // checks.
        clients_["anon"] = client_handle(40);
    }
    // Client handles keyed by the names that expect_cases rows use.
    std::map<std::string, struct mosquitto*> clients_;
};

// Without a session, reads and writes are denied everywhere. Only subscriptions to the listed
// alert topics and to the view status topic pass. These are heartbeat, the bare logs/public and
// ping/public streams, brixalert/# and a level such as "logsx" that is not the logs subtree.
// Longer logs filters, feed, states and brixview/# are refused.
TEST_F(ServiceTreeTableTest, ClientWithoutSession) {
    // These local prefixes use the broker identity 0a1b2c3d, so S + "heartbeat" gives
    // "brixalert/0a1b2c3d/heartbeat".
    const std::string S = "brixalert/0a1b2c3d/";
    const std::string V = "brixview/0a1b2c3d/";
    expect_cases(clients_, {
        {"anon", sub, "other/x", denied},
        {"anon", rd, "other/x", denied},
        {"anon", sub, S + "actions/public", denied},
        {"anon", sub, S + "actions/T1", denied},
        {"anon", sub, S + "logs/public", allowed},
        {"anon", sub, S + "ping/public", allowed},
        {"anon", sub, "brixalert/logs/public", allowed},
        {"anon", sub, "brixalert/+/ping/public", allowed},
        {"anon", rd, S + "logs/public", denied},
        {"anon", wr, S + "logs/public", denied},
        {"anon", sub, S + "logs/public/x", denied},
        {"anon", sub, S + "logs/public/+", denied},
        {"anon", sub, S + "logs/private/+", denied},
        {"anon", sub, S + "logs/publicx", denied},
        {"anon", sub, S + "heartbeat", allowed},
        {"anon", sub, "brixalert/#", allowed},
        {"anon", sub, S + "logsx", allowed},
        {"anon", rd, S + "heartbeat", denied},
        {"anon", wr, S + "heartbeat", denied},
        {"anon", sub, V + "status", allowed},
        {"anon", rd, V + "status", denied},
        {"anon", wr, V + "status", denied},
        {"anon", sub, V + "feed/x", denied},
        {"anon", sub, V + "states/a/b", denied},
        {"anon", sub, V + "other", denied},
        {"anon", sub, "brixview/#", denied},
        {"anon", sub, "#", denied},
    });
}

// The main decision table for logged-in users, grouped by subtree. Writes are denied in every
// group except the user's own actions/<topic id>/response. Reads of logs and pings depend on the F
// and X patterns. Feed and states subscriptions are judged by their wildcard levels.
TEST_F(ServiceTreeTableTest, LoggedInClient) {
    const std::string S = "brixalert/0a1b2c3d/";
    const std::string V = "brixview/0a1b2c3d/";
    // Notable rows. actions/public reads default to true once an F record exists, and
    // actions/private defaults to false. logs/public/ with an empty leaf is denied. A states
    // subscription level of "+x" is denied while "+" and "#" pass. star may read any
    // actions/<x>/response, including an empty x.
    expect_cases(clients_, {
        // Outside both roots.
        {"user", rd, "other/x", denied},
        {"user", sub, "other/x", denied},
        {"user", wr, "other/x", denied},
        {"user", sub, "#", denied},
        {"user", rd, "brixalertx/a", denied},
        // Actions: writes only to the own response topic.
        {"user", wr, S + "actions/T1/response", allowed},
        {"user", wr, "brixalert/actions/T1/response", allowed},
        {"user", wr, "brixalert/+/actions/T1/response", allowed},
        {"user", wr, S + "actions/T1/response/x", denied},
        {"user", wr, S + "actions/T1/responsex", denied},
        {"user", wr, S + "actions/T2/response", denied},
        {"user", wr, S + "actions/T1", denied},
        {"user", wr, S + "actions/public", denied},
        {"nofeatures", wr, S + "actions//response", denied},  // no topic id
        {"user", sub, S + "actions/public", allowed},
        {"user", sub, S + "actions/private", allowed},
        {"user", sub, S + "actions/T1", allowed},
        {"user", sub, S + "actions/x", denied},
        {"user", sub, S + "actions/x/response", denied},
        {"star", sub, S + "actions/x/response", allowed},
        {"user", rd, S + "actions/public", allowed},   // F record, default true
        {"user", rd, S + "actions/private", denied},   // default false
        {"granted", rd, S + "actions/public", allowed},
        {"granted", rd, S + "actions/private", allowed},
        {"denied_actions", rd, S + "actions/public", denied},
        {"nofeatures", rd, S + "actions/public", denied},  // no F record
        {"user", rd, S + "actions/T1", allowed},
        {"user", rd, S + "actions/T1x", denied},
        {"user", rd, S + "actions/x/response", denied},
        {"star", rd, S + "actions/x/response", allowed},
        {"star", rd, S + "actions//response", allowed},
        {"star", rd, S + "actions/response", denied},
        {"star", rd, S + "actions/x/responses", denied},
        // Logs and pings.
        {"user", sub, S + "logs/public", allowed},
        {"user", sub, S + "ping/public", allowed},
        {"user", rd, S + "logs/public", denied},  // the logs rules: not the topic id
        {"user", wr, S + "logs/public", denied},
        {"user", rd, S + "logs/public/x", allowed},
        {"user", rd, S + "logs/public/a/b", denied},  // the whole leaf is asked
        {"user", rd, S + "logs/public/a/c", allowed},
        {"user", rd, S + "logs/public/", denied},
        {"user", sub, S + "logs/public/+", allowed},
        {"user", sub, S + "logs/public/#", allowed},
        {"user", sub, S + "logs/public/x", allowed},
        {"user", rd, S + "logs/private/x", denied},
        {"user", rd, S + "logs/private/mine", allowed},
        {"user", sub, S + "logs/private/+", allowed},
        {"user", sub, S + "logs/private/#", allowed},
        {"user", rd, S + "logs/private/+", denied},
        {"user", rd, S + "logs/private/", denied},
        {"user", sub, S + "logs/private/", denied},
        {"user", rd, S + "logs/T1", allowed},
        {"user", sub, S + "logs/T1", allowed},
        {"user", rd, S + "logs/T2", denied},
        {"user", rd, S + "logs/T1/x", denied},
        {"user", rd, S + "logs/", denied},
        {"user", wr, S + "logs/public/x", denied},
        {"user", rd, S + "ping/private/mine", allowed},
        {"user", rd, S + "ping/private/x", denied},
        {"user", rd, S + "ping/public/x", allowed},  // no pattern: default true
        {"user", rd, S + "ping/T1", allowed},
        {"nofeatures", rd, S + "logs/public/x", allowed},  // no feature list: no question
        {"nofeatures", rd, S + "ping/public/x", allowed},
        {"nofeatures", rd, S + "logs/private/x", denied},
        {"star", rd, S + "logs/public/x", allowed},  // F record without patterns
        {"star", rd, S + "logs/private/x", denied},
        {"feeder", rd, S + "logs/public/x", allowed},
        // Any other subtree of the alert root.
        {"user", rd, S + "heartbeat", allowed},
        {"user", sub, S + "heartbeat", allowed},
        {"user", wr, S + "heartbeat", denied},
        {"user", rd, "brixalert/0a1b2c3d", allowed},
        {"user", sub, "brixalert/#", allowed},
        {"user", rd, S + "logsx/y", allowed},
        // Status, feed, states and the rest of the view root.
        {"user", rd, V + "status", allowed},
        {"user", sub, V + "status", allowed},
        {"user", wr, V + "status", denied},
        {"user", rd, V + "feed/x", allowed},
        {"user", sub, V + "feed/#", allowed},
        {"user", wr, V + "feed/x", denied},
        {"user", rd, V + "feed/private/x", denied},
        {"feeder", rd, V + "feed/private/x", allowed},
        {"star", rd, V + "feed/private/x", allowed},
        {"user", sub, V + "feed/private/#", allowed},
        {"user", sub, V + "feed/private/#x", allowed},
        {"user", sub, V + "feed/private/+", allowed},
        {"user", sub, V + "feed/private/+/y", allowed},
        {"user", sub, V + "feed/private/+x", denied},
        {"feeder", sub, V + "feed/private/+x", allowed},
        {"user", rd, V + "states/a/b", allowed},
        {"user", rd, V + "states/a/b/c", allowed},  // "states.a.b/c"
        {"user", rd, V + "states/a/c", denied},
        {"user", rd, V + "states/a", denied},
        {"user", rd, V + "states/a/", denied},
        {"user", rd, V + "states//b", denied},
        {"user", rd, V + "states/", denied},
        {"user", sub, V + "states/+/x", allowed},
        {"user", sub, V + "states/+", allowed},
        {"user", sub, V + "states/#", allowed},
        {"user", sub, V + "states/a/#", allowed},
        {"user", sub, V + "states/a/+", allowed},
        {"user", sub, V + "states/a/+x", denied},
        {"user", sub, V + "states/+x/y", denied},
        {"user", wr, V + "states/a/b", denied},
        {"user", rd, V + "other/x", allowed},
        {"user", sub, "brixview/#", allowed},
        {"user", wr, V + "other/x", denied},
    });
}

// Plugin-key users pass through their key list first. A topic or filter outside the list is denied
// even where the tree is open to everyone. What is inside the list then goes to the ordinary read
// and write rules.
TEST_F(ServiceTreeTableTest, PluginKeyUser) {
    const std::string S = "brixalert/0a1b2c3d/";
    const std::string V = "brixview/0a1b2c3d/";
    // brixalert/# is allowed because the key list holds that filter literally. brixview/feed/x is
    // denied because every listed filter has a server level. plugin_key_p, whose list is only
    // logs/public, loses heartbeat and status subscriptions that anon keeps.
    expect_cases(clients_, {
        // Filters of the key list pass on to the read and write routing.
        {"plugin_key_a", rd, V + "feed/x", allowed},
        {"plugin_key_a", sub, V + "feed/#", allowed},
        {"plugin_key_a", wr, V + "feed/x", denied},
        {"plugin_key_a", rd, V + "status", allowed},
        {"plugin_key_a", sub, V + "status", allowed},
        {"plugin_key_a", wr, V + "status", denied},
        {"plugin_key_a", rd, V + "states/a/b", allowed},
        {"plugin_key_a", rd, V + "states/a/c", denied},
        {"plugin_key_a", sub, V + "states/+/b", allowed},
        {"plugin_key_a", rd, V + "other/x", allowed},
        {"plugin_key_a", rd, S + "heartbeat", allowed},
        {"plugin_key_a", sub, S + "heartbeat", allowed},
        {"plugin_key_a", wr, S + "heartbeat", denied},
        {"plugin_key_a", wr, S + "actions/K1/response", allowed},
        {"plugin_key_a", wr, S + "actions/K2/response", denied},
        {"plugin_key_a", sub, S + "actions/public", allowed},
        {"plugin_key_a", rd, S + "actions/public", allowed},
        {"plugin_key_a", rd, S + "actions/K1", allowed},
        // Subscriptions go through the logs rules too: "public" alone is
        // neither stream, so only a topic id of "public" admits it.
        {"plugin_key_a", sub, S + "logs/public", denied},
        {"plugin_key_a", rd, S + "logs/public", denied},
        {"plugin_key_p", sub, S + "logs/public", allowed},
        {"plugin_key_p", rd, S + "logs/public", allowed},
        {"plugin_key_a", rd, S + "logs/public/x", allowed},
        {"plugin_key_a", sub, S + "logs/private/+", allowed},
        {"plugin_key_a", rd, S + "logs/private/x", denied},
        {"plugin_key_a", wr, S + "logs/public/x", denied},
        {"plugin_key_a", rd, S + "ping/K1", allowed},
        // Outside the key list: denied, even where the tree is open to all.
        {"plugin_key_a", rd, "other/x", denied},
        {"plugin_key_a", sub, "brixalert/#", allowed},  // listed literally
        {"plugin_key_a", sub, "brixview/#", denied},
        {"plugin_key_a", rd, "brixview/feed/x", denied},  // filters need the server level
        {"plugin_key_a", sub, "brixview/+/feed/#", allowed},
        {"plugin_key_a", rd, "inbox/K1/x", denied},
        {"plugin_key_p", sub, S + "heartbeat", denied},
        {"plugin_key_p", sub, V + "status", denied},
        // No key-topic record, or an empty list: everything is denied.
        {"plugin_key_b", sub, S + "heartbeat", denied},
        {"plugin_key_b", sub, S + "logs/public", denied},
        {"plugin_key_b", sub, V + "status", denied},
        {"plugin_key_b", rd, V + "feed/x", denied},
        {"plugin_key_c", sub, S + "heartbeat", denied},
        {"plugin_key_c", rd, V + "status", denied},
        // A scoped session is decided before the key step, whatever its name.
        {"plugin_key_s", rd, "brixalert/sc1/heartbeat", allowed},
    });
}

}  // namespace
