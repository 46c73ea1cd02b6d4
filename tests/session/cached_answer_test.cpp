// answer_from_cache, the quick path of a check the cache answers: it must
// answer and stamp exactly as probe_session would, and whenever it cannot
// answer, change nothing, so that probe_session then finds the table as it
// was. Each case prepares two equal tables, runs the quick path on one and
// probe_session on the other, and compares the answers and the tables.
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "session/session_fixture.h"
#include "session/session_index.h"
#include "session/session_table.h"
#include "util/alloc.h"

namespace {

using bx_test::handle;

const char* const cached_topic = "brixalert/0a1b2c3d/logs/public/x";

bx::decision_key key_of(const char* topic, uint8_t access = 0, uint64_t snapshot = 1) {
    return bx::make_decision_key(topic, access, snapshot, 7);
}

// Two sessions, handle(1) "alice" with client id "id-1" and one cached
// answer, handle(2) "bob", stamped last.
void prepare(bx::session_table& table, bool cached_allowed) {
    bx_test::log_in(table, handle(1), "alice");
    bx_test::log_in(table, handle(2), "bob");
    table.records[0].client_id = bx::mem_strdup("id-1");
    table.records[1].client_id = bx::mem_strdup("id-2");
    const bx::client_report report{true, "id-1", true, "alice"};
    bx::session_copy copy{};
    const bx::session_probe probe = bx::probe_session(table, handle(1), report, key_of(cached_topic), true, copy);
    ASSERT_TRUE(probe.has_session);
    bx::remember_decision(table, probe, key_of(cached_topic), cached_allowed);
    // bob is the newest, so alice is the least recently used until stamped.
    bx::stamp_session(table, table.records[1]);
}

struct quick_case {
    const char* name;
    bool cached_allowed;
    const void* client;
    bx::client_report report;
    bx::decision_key key;
    bool use_cached_denials;
    std::function<void(bx::session_table&)> change;  // applied to both tables
    bool answered;
};

std::string stamps_of(const bx::session_table& table) {
    std::string out = std::to_string(table.use_counter) + ":";
    for (int32_t i = 0; i < table.count; ++i) {
        out += std::to_string(table.records[i].in_use) + "/" + std::to_string(table.records[i].last_use) + " ";
    }
    return out;
}

TEST(CachedAnswerTest, AnswersAndStampsAsTheProbeOrChangesNothing) {
    const bx::client_report alice{true, "id-1", true, "alice"};
    const auto nothing = [](bx::session_table&) {};
    const quick_case cases[] = {
        {"cached allowance", true, handle(1), alice, key_of(cached_topic), false, nothing, true},
        {"cached denial, denials used", false, handle(1), alice, key_of(cached_topic), true, nothing, true},
        {"cached denial, denials decided again", false, handle(1), alice, key_of(cached_topic), false, nothing,
         false},
        {"other topic", true, handle(1), alice, key_of("brixalert/0a1b2c3d/logs/public/y"), true, nothing, false},
        {"other access", true, handle(1), alice, key_of(cached_topic, 1), true, nothing, false},
        {"other snapshot generation", true, handle(1), alice, key_of(cached_topic, 0, 2), true, nothing, false},
        {"broker reports another username", true, handle(1), {true, "id-1", true, "alicE"}, key_of(cached_topic),
         true, nothing, false},
        {"broker reports another client id", true, handle(1), {true, "id-2", true, "alice"}, key_of(cached_topic),
         true, nothing, false},
        {"broker reports no client id", true, handle(1), {true, nullptr, true, "alice"}, key_of(cached_topic), true,
         nothing, false},
        {"broker offers neither", true, handle(1), {}, key_of(cached_topic), true, nothing, true},
        {"client without a session", true, handle(3), alice, key_of(cached_topic), true, nothing, false},
        {"a slot is pending", true, handle(1), alice, key_of(cached_topic), true,
         [](bx::session_table& t) { bx::claim_session(t, handle(4)); }, false},
        {"no index", true, handle(1), alice, key_of(cached_topic), true,
         [](bx::session_table& t) {
             bx::free_session_index(t.index);
             t.index = nullptr;
         },
         false},
    };
    const long live_before = bx::alloc_testing::live_blocks();
    for (const quick_case& c : cases) {
        SCOPED_TRACE(c.name);
        bx::session_table quick{};
        bx::session_table probed{};
        prepare(quick, c.cached_allowed);
        prepare(probed, c.cached_allowed);
        c.change(quick);
        c.change(probed);
        const std::string quick_before = stamps_of(quick);

        bool allowed = !c.cached_allowed;
        const bool answered = bx::answer_from_cache(
            quick, c.client, c.report, c.key, [&c] { return c.use_cached_denials; }, &allowed);
        EXPECT_EQ(answered, c.answered);
        if (answered) {
            bx::session_copy copy{};
            const bx::session_probe probe =
                bx::probe_session(probed, c.client, c.report, c.key, c.use_cached_denials, copy);
            EXPECT_TRUE(probe.cached);
            EXPECT_EQ(allowed, probe.allowed);
            EXPECT_EQ(allowed, c.cached_allowed);
            EXPECT_EQ(stamps_of(quick), stamps_of(probed)) << "stamped as the probe stamps";
            // The stamp reached the index: the other session is the least
            // recently used one now.
            ASSERT_NE(quick.index, nullptr);
            EXPECT_EQ(bx::index_least_recent(*quick.index), 1);
        } else {
            EXPECT_EQ(stamps_of(quick), quick_before) << "nothing changed";
        }
        bx::free_session_table(quick);
        bx::free_session_table(probed);
    }
    EXPECT_EQ(bx::alloc_testing::live_blocks(), live_before);
}

}  // namespace

namespace {

// The answer the decision would give: a fixed function of the session's
// username, the topic as a C string (bytes after a NUL are not the topic),
// the access and the snapshot in force, so a cached answer of another
// session, topic, access or snapshot shows as a wrong answer half the time.
bool decided(const std::string& username, const char* topic, uint8_t access, uint64_t snapshot) {
    return std::hash<std::string>{}(username + '\n' + topic + '\n' + std::to_string(access) + '\n' +
                                    std::to_string(snapshot)) &
           1;
}

// What the broker says of each connected client handle.
struct broker_client {
    bool connected = false;
    std::string client_id;
    std::string username;
};

// Topics of every cached length and one past, each with variants that
// differ from it in a single byte (first, last, in the overlapping last
// word) or only after a NUL, so the few entries of a session hold many
// topics of one tag.
std::vector<std::string> near_topics() {
    std::vector<std::string> topics;
    for (size_t length = 1; length <= bx::cached_topic_max + 1; ++length) {
        std::string base(length, 'a');
        for (size_t i = 0; i < length; ++i) base[i] = static_cast<char>('a' + (i * 7 + length) % 26);
        topics.push_back(base);
        for (size_t at : {size_t{0}, length - 1, length / 2, length >= 8 ? length - 8 : 0,
                          length >= 9 ? length - 9 : 0, length >= 4 ? length - 4 : 0}) {
            std::string changed = base;
            changed[at] = static_cast<char>(changed[at] ^ 0x80);
            topics.push_back(changed);
        }
        topics.push_back(base + std::string(1, '\0') + "tail");
    }
    return topics;
}

}  // namespace

// Random logins (of handles the broker hands to new clients, client ids
// taken over, usernames reused), claims left unfilled, disconnects,
// revocations, snapshot and identity changes, failing allocations (an index
// dropped, the least recently used session evicted) and checks of near
// topics, each check as the plugin runs it: the quick path, else the probe,
// else the decision remembered. Every answer the cache gives must be the one
// the decision gives now for the client the broker reports.
TEST(CachedAnswerTest, RandomChecksNeverServeAnotherSessionsOrAStaleAnswer) {
    const std::vector<std::string> topics = near_topics();
    const long live_before = bx::alloc_testing::live_blocks();
    for (uint32_t seed : {1u, 2u, 3u, 4u}) {
        std::mt19937 rng(seed);
        bx::session_table table{};
        constexpr uintptr_t handles = 24;
        broker_client broker[handles];
        // The username each handle's session was filled with, when it has one.
        std::string session_user[handles];
        uint64_t snapshot = 1;
        uint64_t identity = 1;
        long quick_answers = 0;
        long probe_answers = 0;
        for (int step = 0; step < 40000 && !::testing::Test::HasFailure(); ++step) {
            const uintptr_t h = rng() % handles;
            const void* client = handle(h);
            const uint32_t roll = rng() % 1000;
            if (roll < 25) {
                // A new connection on the handle logs in, perhaps with the
                // client id or username of another.
                broker[h] = {true, "id-" + std::to_string(rng() % 10), "user" + std::to_string(rng() % 5)};
                if (rng() % 4 == 0) bx::alloc_testing::fail_at(1 + rng() % 3);
                const int32_t slot = bx_test::log_in(table, client, broker[h].username);
                bx::alloc_testing::reset();
                if (slot >= 0) {
                    bx::mem_free(table.records[slot].client_id);
                    table.records[slot].client_id = bx::mem_strdup(broker[h].client_id.c_str());
                    // Another handle's session may have given way.
                    for (uintptr_t o = 0; o < handles; ++o) {
                        bool held = false;
                        for (int32_t i = 0; i < table.count; ++i) {
                            held = held || (table.records[i].in_use && table.records[i].client == handle(o));
                        }
                        if (!held) session_user[o].clear();
                    }
                    session_user[h] = broker[h].username;
                }
            } else if (roll < 30) {
                bx::claim_session(table, client);
            } else if (roll < 40) {
                // The broker gives the handle to a client the plugin did not
                // see log in: the old session must not serve it.
                broker[h] = {true, "id-" + std::to_string(rng() % 10), "user" + std::to_string(rng() % 5)};
            } else if (roll < 50) {
                broker[h].connected = false;
                bx::drop_client_session(table, client);
                session_user[h].clear();
            } else if (roll < 53) {
                const std::string user = "user" + std::to_string(rng() % 5);
                bx::drop_user_sessions(table, user.c_str());
                for (std::string& u : session_user) {
                    if (u == user) u.clear();
                }
            } else if (roll < 58) {
                ++snapshot;
            } else if (roll < 61) {
                ++identity;
            } else if (broker[h].connected) {
                // A few near topics at a time, so the cache answers often.
                const size_t window = static_cast<size_t>(step / 400) * 5 % (topics.size() - 6);
                const std::string& topic = topics[window + rng() % 6];
                const uint8_t access = static_cast<uint8_t>(rng() % 4 == 0 ? 2 : rng() % 2);
                const bx::decision_key key = bx::make_decision_key(topic.c_str(), access, snapshot, identity);
                const bx::client_report report{true, broker[h].client_id.c_str(), true, broker[h].username.c_str()};
                const bool denials_usable = rng() % 2 == 0;
                const bool truth = decided(broker[h].username, topic.c_str(), access, snapshot);
                bool allowed = !truth;
                if (bx::answer_from_cache(table, client, report, key, [&] { return denials_usable; }, &allowed)) {
                    ++quick_answers;
                    ASSERT_EQ(session_user[h], broker[h].username) << "seed " << seed << " step " << step;
                    ASSERT_EQ(allowed, truth) << "quick path; seed " << seed << " step " << step;
                    ASSERT_TRUE(allowed || denials_usable) << "seed " << seed << " step " << step;
                    continue;
                }
                bx::session_copy copy{};
                const bx::session_probe probe = bx::probe_session(table, client, report, key, denials_usable, copy);
                if (probe.cached) {
                    ++probe_answers;
                    ASSERT_EQ(probe.allowed, truth) << "probe; seed " << seed << " step " << step;
                } else if (probe.has_session) {
                    ASSERT_EQ(std::string(copy.username), broker[h].username) << "seed " << seed << " step " << step;
                    bx::remember_decision(table, probe, key, truth);
                }
                if (!probe.has_session) session_user[h].clear();
            }
        }
        EXPECT_GT(quick_answers, 1000) << "seed " << seed;
        EXPECT_GT(probe_answers, 0) << "seed " << seed;
        bx::free_session_table(table);
    }
    EXPECT_EQ(bx::alloc_testing::live_blocks(), live_before);
}
