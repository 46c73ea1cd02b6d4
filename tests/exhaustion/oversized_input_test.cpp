// Inputs far beyond what a sane peer sends, through the entry points: a
// snapshot line of 10 MB, a binary snapshot file, a topic of 64 KB in every
// family, auth answers of 9 MiB, a JSON value that never closes and an auth
// service that never answers. Each ends in a defined result.
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "grants/user_grants.h"
#include "plugin/plugin_state.h"
#include "plugin/broker_api.h"
#include "support/auth_fixture.h"
#include "support/fake_broker.h"
#include "support/plugin_harness.h"
#include "support/plugin_inspect.h"
#include "support/snapshot_file.h"
#include "support/test_clock.h"

namespace bx_test {
namespace {

// Modification time given to every snapshot file that start() writes through write_snapshot.
constexpr int64_t mtime = 1699990000;

// Snapshot shared by most tests: one record per line, a tag and then space-separated fields, with
// F lines naming the users plain, scoped and plugin_key_k before their grant patterns.
const char* const grants_snapshot =
    "F plain logs.public.* states.room.* feed.news.*\n"
    "F scoped relay.[sc1|sc2].states.*\n"
    "F plugin_key_k *\n"
    "R 4 brixview/+/feed/news/+ feed.news.{1}\n"
    "S plugin_key_k brixalert/+/logs/#\n"
    "TS 1\n";

// Gives each number its own opaque handle, 64 bytes apart from 0x30000, so client(2) is 0x30080;
// the tests use it only as an identity, so the same number always reaches the same session.
struct mosquitto* client(uintptr_t number) { return reinterpret_cast<struct mosquitto*>(0x30000 + number * 64); }

// Every test gets a fresh auth service and its own plugin start, and the live block count taken in
// SetUp is compared in TearDown, so an oversized input that leaks fails its own test.
class OversizedInput : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(service_.start());
        // The id answered here, 0a1b2c3d, is the same string used as the second level of the
        // topics the tests check.
        service_.answer("/internal/server_id", http_reply(200, "{\"server_id\":\"0a1b2c3d\"}"));
        path_ = scratch_path("oversized_snapshot.txt");
        baseline_ = live_blocks();
        reset_fake_broker();
    }
    void TearDown() override {
        // started_ is set only after init_plugin returns 0, so a start() that fails an assertion
        // leaves nothing for cleanup_plugin to undo.
        if (started_) cleanup_plugin();
        EXPECT_EQ(live_blocks(), baseline_);
        std::remove(path_.c_str());
    }
    void start(const std::string& snapshot) {
        ASSERT_TRUE(write_snapshot(path_, snapshot, mtime));
        ASSERT_EQ(init_plugin({{"auth_port", std::to_string(service_.port())},
                               {"snapshot_path", path_},
                               {"protected_prefix", "brixview/feed/internal"}}),
                  0);
        started_ = true;
    }
    int log_in(uintptr_t number, const char* username, const auth_reply& reply) {
        service_.answer("/internal/auth", reply);
        return bx_test::broker_login(client(number), username, "secret");
    }
    // The message points into the buffer of topic, which the caller keeps alive for the whole
    // call; a topic with an embedded NUL byte is seen only up to that byte.
    int check(int access, uintptr_t number, const std::string& topic) {
        mosquitto_acl_msg message{};
        message.topic = topic.c_str();
        return mosquitto_auth_acl_check(nullptr, access, client(number), &message);
    }

    auth_fixture service_;
    std::string path_;
    long baseline_ = 0;
    bool started_ = false;
};

// The single F line for user big grows from 100-character padded patterns like g.0.ppp until it
// passes ten million bytes, which takes a little over 90,000 of them, and it ends with last.grant,
// so only a parse of the whole line yields patterns + 1 entries and still finds the after record.
TEST_F(OversizedInput, SnapshotLineOfTenMegabytesIsParsedWhole) {
    std::string line = "F big";
    size_t patterns = 0;
    const std::string padding(100, 'p');
    while (line.size() < 10 * 1000 * 1000) line += " g." + std::to_string(patterns++) + "." + padding;
    line += " last.grant\n";
    start(line + "F after *\n");
    snapshot_view tables = view_snapshot();
    ASSERT_EQ(tables.grants.size(), 2u);
    ASSERT_EQ(tables.grants[0].lists[0].size(), patterns + 1);
    EXPECT_EQ(tables.grants[0].lists[0].back(), "last.grant");
    EXPECT_EQ(tables.grants[1].fields[0], "after");
    {
        bx::lock_guard hold(bx::g_plugin.snapshot_lock);
        // With a default of false, a true answer can only come from last.grant being held as a
        // real grant of big.
        EXPECT_TRUE(bx::user_grant_check(bx::g_plugin.snapshot, "big", "last.grant", false));
    }
}

TEST_F(OversizedInput, BinarySnapshotKeepsItsIntactLines) {
    std::mt19937 random(7);
    std::string garbage(1 << 20, '\0');
    for (char& byte : garbage) byte = static_cast<char>(random() & 0xff);
    start("F first *\n" + garbage + "\nF last logs.*\n");
    snapshot_view once = view_snapshot();
    // The garbage holds newline bytes of its own, so it can become any number of lines; only the
    // first and last records are pinned.
    ASSERT_GE(once.grants.size(), 2u);
    EXPECT_EQ(once.grants.front().fields[0], "first");
    EXPECT_EQ(once.grants.back().fields[0], "last");
    EXPECT_EQ(once.grants.back().lists[0], (std::vector<std::string>{"logs.*"}));
    // A second load of the same bytes gives the same tables.
    cleanup_plugin();
    started_ = false;
    start("F first *\n" + garbage + "\nF last logs.*\n");
    snapshot_view twice = view_snapshot();
    std::string why;
    EXPECT_TRUE(is_partial_of(once, twice, &why) && is_partial_of(twice, once, &why)) << why;
    // Client 9 never logged in, and the topic's garbage tail may end early at an embedded NUL; the
    // answer must still be the 0 that client 9 gets for a long plain level with the same access.
    EXPECT_EQ(check(4, 9, "brixalert/0a1b2c3d/" + garbage.substr(0, 4096)), 0);
}

TEST_F(OversizedInput, TopicOfSixtyFourKilobytesInEveryFamily) {
    test_clock clock;
    start(grants_snapshot);
    ASSERT_EQ(log_in(1, "plain", http_reply(200, "{\"features\":\"alpha\",\"topic_id\":\"T\"}")), 0);
    ASSERT_EQ(log_in(2, "scoped", http_reply(200, "{\"scope_sid\":\"sc1\"}")), 0);
    ASSERT_EQ(log_in(3, "publisher", http_reply(200, "{\"publish_sid\":\"p1\"}")), 0);
    ASSERT_EQ(log_in(4, "plugin_key_k", http_reply(200, "{\"features\":\"k\"}")), 0);
    ASSERT_EQ(log_in(5, "star", http_reply(200, "{\"features\":\"*\"}")), 0);
    const std::string long_level(64 * 1024, 'x');

    // Names built from the long level are cut and then asked as cut.
    struct known_case {
        uintptr_t client;
        int access;
        std::string topic;
        int expected;
    };
    // Some rows differ in one thing only: client 1 against client 5 on the feed/internal topic
    // under the configured protected prefix, inbox/p1 against an inbox topic whose second level is
    // the long one, and access 4 against 1 for client 9.
    const known_case known[] = {
        {1, 1, "brixalert/0a1b2c3d/logs/public/" + long_level, 0},
        {1, 1, "brixview/0a1b2c3d/states/room/" + long_level, 0},
        {1, 4, "brixview/0a1b2c3d/feed/news/" + long_level, 0},
        {1, 1, "brixview/+/feed/internal/" + long_level, 12},
        {5, 1, "brixview/+/feed/internal/" + long_level, 0},
        {2, 1, "brixview/sc1/states/a/" + long_level, 0},
        {3, 2, "inbox/p1/" + long_level, 0},
        {3, 2, "inbox/" + long_level + "/x", 12},
        {4, 1, "brixalert/0a1b2c3d/logs/public/" + long_level, 0},
        {9, 4, "brixalert/0a1b2c3d/" + long_level, 0},
        {9, 1, "brixalert/0a1b2c3d/" + long_level, 12},
    };
    for (const auto& c : known) {
        EXPECT_EQ(check(c.access, c.client, c.topic), c.expected)
            << "client " << c.client << " access " << c.access << " " << c.topic.substr(0, 40) << "...";
    }

    // Every family, every kind of access and client: a defined answer.
    const std::vector<std::string> prefixes = {
        "", "inbox/", "inbox/p1/", "brixalert/", "brixalert/0a1b2c3d/", "brixalert/+/",
        "brixalert/0a1b2c3d/logs/", "brixalert/0a1b2c3d/logs/private/", "brixalert/0a1b2c3d/ping/public/",
        "brixalert/0a1b2c3d/actions/", "brixalert/sc1/logs/public/", "brixview/0a1b2c3d/",
        "brixview/0a1b2c3d/feed/", "brixview/0a1b2c3d/feed/private/", "brixview/0a1b2c3d/states/",
        "brixview/sc1/states/", "brixview/+/feed/news/"};
    // The tails are one long level, the same level followed by a response level, 65,536 slashes
    // (that many empty levels), 65,536 plus signs, and a long level below a short one.
    const std::vector<std::string> tails = {long_level, long_level + "/response", std::string(64 * 1024, '/'),
                                            std::string(64 * 1024, '+'), "a/" + long_level};
    // Seventeen prefixes times five tails times three access values times six clients give 1,530
    // checks, each on a topic of about 64 KiB.
    for (const auto& prefix : prefixes) {
        for (const auto& tail : tails) {
            for (int access : {1, 2, 4}) {
                for (uintptr_t who : {1, 2, 3, 4, 5, 9}) {
                    int result = check(access, who, prefix + tail);
                    // Either answer passes, because these checks pin only that nothing other than
                    // 0 or 12 comes back.
                    EXPECT_TRUE(result == 0 || result == 12) << prefix << " client " << who << ": " << result;
                }
            }
        }
    }
}

TEST_F(OversizedInput, AuthAnswersOfNineMebibytes) {
    start(grants_snapshot);
    const std::string filler(9 * 1024 * 1024, ' ');
    struct answer_case {
        const char* name;
        std::string body;
        std::vector<std::string> features;
        bool features_absent;
    };
    // Both bodies have the same size. Features placed before the filler are read, while a features
    // member placed after it is not seen and is recorded as absent; the login still returns 0 in
    // both cases.
    const answer_case cases[] = {
        {"members first, then 9 MiB", "{\"features\":\"alpha beta\"," + filler + "\"x\":\"y\"}", {"alpha", "beta"},
         false},
        {"members only after 8 MiB", "{" + filler + "\"features\":\"alpha\"}", {}, true},
    };
    uintptr_t number = 1;
    for (const auto& c : cases) {
        EXPECT_EQ(log_in(number, "plain", http_reply(200, c.body)), 0) << c.name;
        auto session = view_session(client(number));
        ASSERT_TRUE(session.has_value()) << c.name;
        EXPECT_EQ(session->features, c.features) << c.name;
        EXPECT_EQ(session->features_absent, c.features_absent) << c.name;
        ++number;
    }
}

TEST_F(OversizedInput, JsonValuesWithoutClosingQuote) {
    start(grants_snapshot);
    struct answer_case {
        const char* body;
        const char* topic_id;
        bool features_absent;
    };
    // A value that never closes is dropped whole. The first case keeps topic_id T but loses its
    // features, the second keeps its features but leaves topic_id empty, and a body that stops at
    // or inside the features value has neither.
    const answer_case cases[] = {
        {"{\"topic_id\":\"T\",\"features\":\"alpha beta", "T", true},
        {"{\"features\":\"alpha\",\"topic_id\":\"T", "", false},
        {"{\"features\":\"", "", true},
        {"{\"features\"", "", true},
    };
    for (const auto& c : cases) {
        // The reply is HTTP/1.0 with no length, so the body runs until the connection closes; each
        // login of client 1 replaces its session, so the topic_id T from the first case does not
        // carry over.
        ASSERT_EQ(log_in(1, "plain", raw_reply(std::string("HTTP/1.0 200 OK\r\n\r\n") + c.body)), 0) << c.body;
        auto session = view_session(client(1));
        ASSERT_TRUE(session.has_value()) << c.body;
        EXPECT_EQ(session->topic_id, c.topic_id) << c.body;
        EXPECT_EQ(session->features_absent, c.features_absent) << c.body;
    }
}

TEST_F(OversizedInput, ServiceThatNeverAnswersRefusesTheLoginAndDropsTheSession) {
    start(grants_snapshot);
    ASSERT_EQ(log_in(1, "plain", http_reply(200, "{\"features\":\"alpha\"}")), 0);
    ASSERT_TRUE(view_session(client(1)).has_value());
    // Silent for longer than the plugin's 3000 ms receive time-out.
    EXPECT_EQ(log_in(1, "plain", silent_reply(6000)), 11);
    EXPECT_FALSE(view_session(client(1)).has_value());
    service_.stop();
}

}  // namespace
}  // namespace bx_test
