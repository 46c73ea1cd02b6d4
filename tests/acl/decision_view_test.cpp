// The decision on a hand-built view, without the auth service or the
// plugin's state: the steps it records for each kind of path, in order and
// in words, the snapshot record each names, and that recording changes
// neither a decision nor the questions put to the sources.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "acl/decision_view.h"
#include "support/decision_inputs.h"

namespace {

using bx::access_kind;
using bx_test::session_fields;

const char* const snapshot_text =
    "F alice logs.public.* actions.public\n"      // 1
    "X alice logs.public.internal\n"              // 2
    "F plugin_key_a states.a.*\n"                 // 3
    "S plugin_key_a brixview/+/states/# x/#\n"    // 4
    "R 1 brixview/+/feed/news/+ feed.news.{1} public\n";  // 5

// letter is the snapshot record's letter, or 0 when the step names no record; record counts
// records of that letter from 0 (the plugin_key_a F line is record 1), item is the pattern or
// filter within it, and -1 marks none.
struct step_seen {
    bx::step_kind kind;
    std::string words;
    char letter;
    int32_t line;
    int32_t record;
    int32_t item;
};

// The context is the vector handed to step_recorder; each step's words are copied into a
// std::string, so the test can compare them after decide_access returns.
void keep_step(void* context, const bx::decision_step& step) {
    static_cast<std::vector<step_seen>*>(context)->push_back(
        {step.kind, step.words, step.where.letter, step.where.line, step.where.record, step.where.item});
}

struct path_case {
    const char* label;
    // An empty optional puts the view under no session, as in the guard case, where the first step
    // reads "client: no session".
    std::optional<session_fields> session;
    access_kind access;
    const char* topic;
    bool allowed;
    std::vector<step_seen> steps;
};

const session_fields alice{.username = "alice", .features = {"feed.private"}, .topic_id = "A1"};
// With no features and a plugin-key name, this session is held to its S line, and every topic it
// asks is first matched against that line's filters.
const session_fields key_user{.username = "plugin_key_a", .features = {}};
const session_fields scoped{.username = "alice", .scope_sid = "s1"};

TEST(DecisionView, StepsOfEachKindOfPath) {
    using k = bx::step_kind;
    // Each path lists the steps in the order they are recorded; paths stop early where the
    // decision is made, for instance after the key-topic refusal or after the feature question on
    // the protected prefix.
    const std::vector<path_case> cases = {
        {"grant from an F line", alice, access_kind::read, "brixalert/0a1b2c3d/logs/public/x", true,
         {{k::client, "client: alice, logged in", 0, 0, -1, -1},
          {k::family, "family: alert logs", 0, 0, -1, -1},
          {k::grant, "grant asked: logs.public.x of alice, default allow", 0, 0, -1, -1},
          {k::answer, "answered by F line (grants logs.public.*)", 'F', 1, 0, 0}}},
        {"an exclusion", alice, access_kind::read, "brixalert/logs/public/internal", false,
         {{k::client, "client: alice, logged in", 0, 0, -1, -1},
          {k::family, "family: alert logs", 0, 0, -1, -1},
          {k::grant, "grant asked: logs.public.internal of alice, default allow", 0, 0, -1, -1},
          {k::answer, "answered by X line (excludes logs.public.internal)", 'X', 0, 0, 0}}},
        {"the default", alice, access_kind::read, "brixview/0a1b2c3d/states/b/c", false,
         {{k::client, "client: alice, logged in", 0, 0, -1, -1},
          {k::family, "family: view states", 0, 0, -1, -1},
          {k::grant, "grant asked: states.b.c of alice, default refuse", 0, 0, -1, -1},
          {k::answer, "answered by the default, refuse (no pattern of the F line names it)", 'F', 1, 0, -1}}},
        {"a protected prefix", alice, access_kind::read, "brixview/0a1b2c3d/feed/private/x", false,
         {{k::client, "client: alice, logged in", 0, 0, -1, -1},
          {k::family, "family: view feed", 0, 0, -1, -1},
          {k::access_rule, "access rules: none matches", 0, 0, -1, -1},
          {k::protected_prefix, "protected prefix brixview/feed/private: only a session holding the feature * reads it", 0, 0, -1, -1},
          {k::feature, "feature asked: *, not held", 0, 0, -1, -1}}},
        {"an access rule", alice, access_kind::read, "brixview/0a1b2c3d/feed/news/sport", true,
         {{k::client, "client: alice, logged in", 0, 0, -1, -1},
          {k::family, "family: view feed", 0, 0, -1, -1},
          {k::access_rule, "access rule matches: grant template feed.news.{1}, default allow", 'R', 5, 0, -1},
          {k::grant, "grant asked: feed.news.sport of alice, default allow", 0, 0, -1, -1},
          {k::answer, "answered by the default, allow (no pattern of the F line names it)", 'F', 1, 0, -1}}},
        {"a plugin key's topics", key_user, access_kind::read, "brixview/0a1b2c3d/status", false,
         {{k::client, "client: plugin_key_a, a plugin-key user held to its S line", 0, 0, -1, -1},
          {k::key_topics, "plugin-key topics: no filter of the S line matches, refused", 'S', 4, 0, -1}}},
        {"a plugin key passes", key_user, access_kind::subscribe, "brixview/0a1b2c3d/states/a/b", true,
         {{k::client, "client: plugin_key_a, a plugin-key user held to its S line", 0, 0, -1, -1},
          {k::key_topics, "plugin-key topics: the filter brixview/+/states/# matches", 'S', 4, 0, 0},
          {k::family, "family: view states", 0, 0, -1, -1},
          {k::grant, "grant asked: states.a.b of plugin_key_a, default refuse", 0, 0, -1, -1},
          {k::answer, "answered by F line (grants states.a.*)", 'F', 3, 1, 0}}},
        {"a guard", std::nullopt, access_kind::subscribe, "brixalert/0a1b2c3e/logs/public", false,
         {{k::client, "client: no session", 0, 0, -1, -1},
          {k::guard, "guard: the second level names another broker's server (this one is 0a1b2c3d)", 0, 0, -1, -1}}},
        {"a scope", scoped, access_kind::read, "brixalert/s1/logs/private/x", false,
         {{k::client, "client: alice, scope sid s1: it reads only inside its relay scope", 0, 0, -1, -1},
          {k::family, "family: relay scope s1, alert logs", 0, 0, -1, -1},
          {k::grant, "grant asked: relay.s1.logs.private.x of alice, default refuse", 0, 0, -1, -1},
          {k::answer, "answered by the default, refuse (no pattern of the F line names it)", 'F', 1, 0, -1}}},
    };
    // One set of inputs serves every case: server id 0a1b2c3d, which the guard case compares
    // against, and the protected prefix brixview/feed/private, which the protected-prefix case
    // expects; only the session changes between cases.
    bx_test::decision_inputs inputs(snapshot_text, "0a1b2c3d", {"brixview/feed/private"});
    for (const path_case& c : cases) {
        inputs.set_session(c.session);
        std::vector<step_seen> seen;
        const bx::step_recorder recorder{keep_step, &seen};
        EXPECT_EQ(bx::decide_access(inputs.view(c.access, c.topic, &recorder)), c.allowed) << c.label;
        // The count is asserted first so that the index loop below stays inside both vectors; the
        // message shows the last words seen, to locate where the path went off course.
        ASSERT_EQ(seen.size(), c.steps.size()) << c.label << ", last: " << (seen.empty() ? "" : seen.back().words);
        for (size_t i = 0; i < seen.size(); ++i) {
            EXPECT_EQ(seen[i].kind, c.steps[i].kind) << c.label << " step " << i;
            EXPECT_EQ(seen[i].words, c.steps[i].words) << c.label << " step " << i;
            EXPECT_EQ(seen[i].letter, c.steps[i].letter) << c.label << " step " << i;
            EXPECT_EQ(seen[i].line, c.steps[i].line) << c.label << " step " << i;
            EXPECT_EQ(seen[i].record, c.steps[i].record) << c.label << " step " << i;
            EXPECT_EQ(seen[i].item, c.steps[i].item) << c.label << " step " << i;
        }
    }
}

// Recording is only looking: the same decisions, the same snapshot visits
// (refreshing ones included) and the same feature questions.
TEST(DecisionView, RecordingChangesNothingItRecords) {
    // The sessions cover no session, a plugin key, a relay scope, a holder of the feature * and a
    // publisher, so every kind of client step is recorded at least once.
    const std::vector<std::optional<session_fields>> sessions = {
        std::nullopt, alice, key_user, scoped, session_fields{.username = "ops", .features = {"*"}, .topic_id = "T"},
        session_fields{.username = "pub", .publish_sid = "p1"}};
    // The topics mix wildcards, another server id, a scope sid, an inbox and an unknown family
    // (x/y), so guards, defaults and rules all get exercised.
    const char* topics[] = {"brixalert/0a1b2c3d/logs/public/x", "brixalert/+/logs/private/+",
                            "brixalert/0a1b2c3d/actions/public", "brixalert/0a1b2c3d/actions/A1/response",
                            "brixalert/0a1b2c3d/actions/x/response", "brixview/0a1b2c3d/feed/news/a",
                            "brixview/0a1b2c3d/feed/private/x", "brixview/+/states/a/b", "brixview/s1/states/a/b",
                            "brixalert/s1/heartbeat", "inbox/p1/x", "brixview/0a1b2c3d/status", "x/y"};
    std::vector<std::string> ignored;
    const bx::step_recorder recorder{[](void* context, const bx::decision_step& step) {
                                         static_cast<std::vector<std::string>*>(context)->emplace_back(step.words);
                                     },
                                     &ignored};
    // Two separate inputs receive the same questions in the same order, so their visit and
    // feature-question counts can agree after every question only if recording adds nothing to
    // them.
    bx_test::decision_inputs plain(snapshot_text, "0a1b2c3d", {"brixview/feed/private"});
    bx_test::decision_inputs recorded(snapshot_text, "0a1b2c3d", {"brixview/feed/private"});
    for (const auto& session : sessions) {
        plain.set_session(session);
        recorded.set_session(session);
        for (const char* topic : topics) {
            for (access_kind access : {access_kind::read, access_kind::write, access_kind::subscribe}) {
                const std::string label = std::string(session ? session->username : "(none)") + " " +
                                          bx::access_kind_word(access) + " " + topic;
                EXPECT_EQ(bx::decide_access(plain.view(access, topic)),
                          bx::decide_access(recorded.view(access, topic, &recorder)))
                    << label;
                EXPECT_EQ(plain.visits(), recorded.visits()) << label;
                EXPECT_EQ(plain.refreshing_visits(), recorded.refreshing_visits()) << label;
                EXPECT_EQ(plain.feature_questions(), recorded.feature_questions()) << label;
            }
        }
    }
    // If the recorder had never been called, the equalities above would show nothing, so at least
    // one recorded step is required.
    EXPECT_FALSE(ignored.empty());
}

// The key-topic and access-rule steps ask for a fresh snapshot first, as
// the plugin's revocations require; grant questions do not.
TEST(DecisionView, RulesAndKeyTopicsAskForAFreshSnapshot) {
    struct refresh_case {
        std::optional<session_fields> session;
        const char* topic;
        // The number of snapshot visits expected to ask for a fresh snapshot, out of the total in
        // visits.
        int refreshing;
        int visits;
    };
    // Worked counts: alice's log read makes one grant visit that does not refresh; the feed rule
    // adds a refreshing rule visit before its grant, giving 1 of 2; the key user's S-line visit
    // refreshes before its grant, also 1 of 2; with no session, the status read visits the
    // snapshot 0 times.
    const refresh_case cases[] = {
        {alice, "brixalert/0a1b2c3d/logs/public/x", 0, 1},
        {alice, "brixview/0a1b2c3d/feed/news/sport", 1, 2},
        {key_user, "brixview/0a1b2c3d/states/a/b", 1, 2},
        {std::nullopt, "brixview/0a1b2c3d/status", 0, 0},
    };
    for (const refresh_case& c : cases) {
        // New inputs for each case start every count at zero; only the snapshot text is given
        // here, because none of these cases depends on the server id or on protected prefixes.
        bx_test::decision_inputs inputs(snapshot_text);
        inputs.set_session(c.session);
        // The decision itself is discarded: this test checks only which snapshot visits were made
        // and whether they refreshed.
        bx::decide_access(inputs.view(access_kind::read, c.topic));
        EXPECT_EQ(inputs.refreshing_visits(), c.refreshing) << c.topic;
        EXPECT_EQ(inputs.visits(), c.visits) << c.topic;
    }
}

}  // namespace
