// The per-session decision cache, through the broker entry point: a check
// asked again after whatever the decision read has changed gets the fresh
// answer, never the cached one. Each case first asks twice (the second
// answer may come from the cache), then changes one input (the snapshot,
// the session, the slot's owner, the server identity, a revocation) and
// asks again.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "access_world.h"
#include "plugin/access_check.h"
#include "plugin/broker_codes.h"
#include "plugin/plugin_state.h"
#include "platform/clock.h"
#include "session/session_table.h"
#include "support/fake_broker.h"
#include "support/test_clock.h"

namespace {

using namespace acl_test;

class DecisionCacheTest : public access_world {
public:
    // For the changes of the case table.
    using access_world::add_account;
    using access_world::login;
    using access_world::rewrite_snapshot;
    using access_world::set_service_server_id;
};

const char* const private_log = "brixalert/0a1b2c3d/logs/private/x";
const char* const alice_response = "brixalert/0a1b2c3d/actions/A1/response";
const char* const our_heartbeat = "brixalert/0a1b2c3d/heartbeat";
const char* const status_topic = "brixview/0a1b2c3d/status";

struct invalidation_case {
    const char* name;
    std::string snapshot;
    bool identity_configured;       // false: learnt from the auth service
    int checked_client;              // the handle asked before and after
    int access;
    const char* topic;
    int before;
    // Changes one input; the test's clock and world are at hand.
    std::function<void(DecisionCacheTest&, bx_test::test_clock&)> change;
    int after;
};

TEST_F(DecisionCacheTest, EveryChangeOfWhatTheDecisionReadGivesTheFreshAnswer) {
    const invalidation_case cases[] = {
        {"snapshot reload removes the grant", "F alice *\n", true, 1, rd, private_log, allowed,
         [](DecisionCacheTest& t, bx_test::test_clock& clock) {
             t.rewrite_snapshot("F alice other.grant\n", 1800000100);
             clock.advance_tick(2001);
         },
         denied},
        {"snapshot reload adds the grant", "F alice other.grant\n", true, 1, rd, private_log, denied,
         [](DecisionCacheTest& t, bx_test::test_clock& clock) {
             t.rewrite_snapshot("F alice *\n", 1800000100);
             clock.advance_tick(2001);
         },
         allowed},
        {"snapshot reload excludes a public log", "F alice *\n", true, 1, rd,
         "brixalert/0a1b2c3d/logs/public/x", allowed,
         [](DecisionCacheTest& t, bx_test::test_clock& clock) {
             t.rewrite_snapshot("F alice *\nX alice logs.public.x\n", 1800000100);
             clock.advance_tick(2001);
         },
         denied},
        {"re-login with another topic id", "F alice *\n", true, 1, wr, alice_response, allowed,
         [](DecisionCacheTest& t, bx_test::test_clock&) {
             t.add_account("alice", {.features = "*", .topic_id = "B2"});
             t.login(1, "alice");
         },
         denied},
        {"re-login as another user", "F alice *\nF bob *\n", true, 1, wr, alice_response, allowed,
         [](DecisionCacheTest& t, bx_test::test_clock&) { t.login(1, "bob"); }, denied},
        {"refused re-login drops the session", "F alice *\n", true, 1, wr, alice_response, allowed,
         [](DecisionCacheTest& t, bx_test::test_clock&) {
             EXPECT_EQ(bx_test::broker_login(client_handle(1), "nobody", "secret"), 11);
         },
         denied},
        {"slot reused by another client", "F alice *\nF bob *\n", true, 2, wr, alice_response, allowed,
         [](DecisionCacheTest& t, bx_test::test_clock&) {
             // Alice's session is dropped and bob's login takes its record.
             EXPECT_EQ(bx_test::broker_login(client_handle(2), "nobody", "secret"), 11);
             t.login(3, "bob");
             // Bob asks first, so his record's cache is his own.
             EXPECT_EQ(check_access(client_handle(3), wr, alice_response), denied);
         },
         denied},
        {"handle given to another client of the broker", "F alice *\n", true, 1, wr, alice_response, allowed,
         [](DecisionCacheTest&, bx_test::test_clock&) {
             bx_test::set_client_identity(client_handle(1), "mallory-device", "alice");
         },
         denied},
        {"revocation by a changed key", "TS 1\nK alice k1\nF alice *\n", true, 1, rd, status_topic, allowed,
         [](DecisionCacheTest& t, bx_test::test_clock& clock) {
             t.rewrite_snapshot("TS 2\nK alice k2\nF alice *\n", 1800000100);
             clock.advance_tick(2001);
         },
         denied},
        {"identity learnt", "F alice *\n", false, 1, rd, our_heartbeat, denied,
         [](DecisionCacheTest& t, bx_test::test_clock& clock) {
             t.set_service_server_id("0a1b2c3d");
             clock.advance_tick(60000);  // past the back-off of the failed attempts
         },
         allowed},
        {"identity changed", "F alice *\n", false, 1, rd, our_heartbeat, allowed,
         [](DecisionCacheTest& t, bx_test::test_clock& clock) {
             t.set_service_server_id("0a1b2c3e");
             clock.advance_tick(300001);
         },
         denied},
    };
    for (const invalidation_case& c : cases) {
        SCOPED_TRACE(c.name);
        bx_test::test_clock clock(1000000, 1800000050);
        bx_test::reset_fake_broker();
        add_account("alice", {.features = "*", .topic_id = "A1"});
        add_account("bob", {.features = "*", .topic_id = "B1"});
        // Learnt from the service: known from init on, unless the case
        // begins without one.
        if (!c.identity_configured && c.before == allowed) set_service_server_id("0a1b2c3d");
        start(c.snapshot, c.identity_configured ? std::optional<std::string>("0a1b2c3d") : std::nullopt);
        set_file_mtime(1800000000);
        // A first poll of the file as started, before anything is cached.
        clock.advance_tick(2001);
        check_access(client_handle(9), sub, our_heartbeat);
        struct mosquitto* client = login(c.checked_client, "alice");
        for (int round = 0; round < 3; ++round) {
            EXPECT_EQ(check_access(client, c.access, c.topic), c.before) << "round " << round;
        }
        c.change(*this, clock);
        for (int round = 0; round < 3; ++round) {
            EXPECT_EQ(check_access(client, c.access, c.topic), c.after) << "round " << round;
        }
        stop();
        add_account("alice", {.features = "*", .topic_id = "A1"});
        set_service_server_id("");
    }
}

// Answers are per access kind and per exact topic: a cached answer for one
// never answers another that shares its length, its first bytes or its
// kind; topics too long for an entry are decided every time; more topics
// than entries displace the oldest, and each is still answered right.
TEST_F(DecisionCacheTest, AnswersAreKeptPerAccessAndExactTopic) {
    add_account("alice", {.features = "*", .topic_id = "A1"});
    const std::string long_leaf = std::string(59, 'a') + "y";
    start("F alice *\nX alice logs.public.y\nX alice logs.public." + long_leaf + "\n");
    struct mosquitto* alice = login(1, "alice");
    const std::string long_allowed = "brixalert/0a1b2c3d/logs/public/" + std::string(60, 'a');
    const std::string long_denied = "brixalert/0a1b2c3d/logs/public/" + long_leaf;
    const std::vector<access_case> rounds = {
        {"alice", wr, alice_response, allowed},
        {"alice", rd, alice_response, allowed},
        {"alice", wr, "brixalert/0a1b2c3d/actions/A1/request", denied},
        {"alice", rd, "brixalert/0a1b2c3d/logs/public/x", allowed},
        {"alice", rd, "brixalert/0a1b2c3d/logs/public/y", denied},
        {"alice", rd, "brixalert/0a1b2c3d/logs/public/xy", allowed},
        {"alice", rd, "brixalert/0a1b2c3d/logs/public/", denied},
        {"alice", rd, long_allowed, allowed},
        {"alice", rd, long_denied, denied},
        {"alice", wr, "brixalert/0a1b2c3d/actions/A2/response", denied},
    };
    std::map<std::string, struct mosquitto*> clients{{"alice", alice}};
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        expect_cases(clients, rounds);
        // The same order backwards, so displaced entries are asked at once.
        expect_cases(clients, std::vector<access_case>(rounds.rbegin(), rounds.rend()));
    }
}

// The entries of a session's cache lie side by side. A publisher's six
// cached writes of the longest cached length are allowed; a read whose
// topic is those entries' bytes in a run (63 + 256 bytes, so its length's
// low byte is theirs) is decided, denied, by the check of either module.
TEST_F(DecisionCacheTest, ATopicMadeOfTheCachedEntriesBytesIsDecided) {
    add_account("publisher", {.publish_sid = "P1"});
    start("F publisher *\n");
    struct mosquitto* publisher = login(1, "publisher");
    for (int i = 0; i < bx::cached_decisions_per_session; ++i) {
        std::string topic = "inbox/P1/";
        topic.resize(bx::cached_topic_max, static_cast<char>('a' + i));
        for (int round = 0; round < 2; ++round) ASSERT_EQ(check_access(publisher, wr, topic.c_str()), allowed);
    }
    std::string run;
    {
        bx::lock_guard hold(bx::g_plugin.sessions_lock);
        const bx::client_session* session = bx::find_session(bx::g_plugin.sessions, publisher);
        ASSERT_NE(session, nullptr);
        const size_t first = offsetof(bx::decision_cache, entries) + offsetof(bx::cached_decision, topic);
        ASSERT_LE(first + bx::cached_topic_max + 256, sizeof session->decisions);
        run.assign(reinterpret_cast<const char*>(&session->decisions) + first, bx::cached_topic_max + 256);
    }
    ASSERT_EQ(run.find('\0'), std::string::npos);
    ASSERT_EQ(run.compare(0, 9, "inbox/P1/"), 0);
    EXPECT_EQ(check_access(publisher, rd, run.c_str()), denied) << "version 4 check";
    bx::access_kind read_kind{};
    ASSERT_TRUE(bx::access_kind_from_broker(rd, &read_kind));
    EXPECT_EQ(bx::access_result(bx::ticked_access_check(read_kind, publisher, run.c_str())), denied)
        << "version 5 check";
}

// The version 5 module's check: the same answers as the broker entry point
// of the version 4 module, first decided and then from the cache, and no
// clock read while the cache answers (its tick keeps the snapshot and the
// identity; the broker's events keep the sessions).
std::atomic<long> g_clock_reads{0};
uint64_t counted_tick() {
    g_clock_reads.fetch_add(1, std::memory_order_relaxed);
    return 5000000;
}

TEST_F(DecisionCacheTest, TickedCheckAnswersAsTheEntryPointAndReadsNoClockWhenCached) {
    add_account("alice", {.features = "*", .topic_id = "A1"});
    start("F alice *\nX alice logs.public.y\n");
    struct mosquitto* alice = login(1, "alice");
    struct mosquitto* nobody = client_handle(7);
    const std::string long_topic = "brixalert/0a1b2c3d/logs/public/" + std::string(40, 'a');
    const std::vector<access_case> checks = {
        {"alice", wr, alice_response, allowed},
        {"alice", rd, alice_response, allowed},
        {"alice", wr, "brixalert/0a1b2c3d/actions/A1/request", denied},
        {"alice", rd, "brixalert/0a1b2c3d/logs/public/x", allowed},
        {"alice", rd, "brixalert/0a1b2c3d/logs/public/y", denied},
        {"alice", sub, "brixalert/0a1b2c3d/logs/public/+", allowed},
        {"alice", rd, long_topic, allowed},
        {"nobody", rd, "brixalert/0a1b2c3d/logs/public/x", denied},
        {"nobody", wr, alice_response, denied},
    };
    const std::map<std::string, struct mosquitto*> clients{{"alice", alice}, {"nobody", nobody}};
    auto ticked = [](struct mosquitto* client, int access, const std::string& topic) {
        bx::access_kind kind{};
        EXPECT_TRUE(bx::access_kind_from_broker(access, &kind));
        return bx::access_result(bx::ticked_access_check(kind, client, topic.c_str()));
    };
    for (int round = 0; round < 2; ++round) {
        for (const access_case& c : checks) {
            struct mosquitto* client = clients.at(c.who);
            EXPECT_EQ(ticked(client, c.access, c.topic), c.expected) << c.who << " " << c.topic << ", round " << round;
            EXPECT_EQ(check_access(client, c.access, c.topic.c_str()), c.expected) << c.who << " " << c.topic;
        }
    }
    // Every answer of alice short enough to be cached is cached now (the
    // entry point just asked).
    bx::set_tick_source(counted_tick);
    g_clock_reads.store(0);
    const uint64_t cached_before = bx::g_plugin.metrics.checks.cached.load();
    uint64_t asked = 0;
    for (const access_case& c : checks) {
        if (c.who != "alice" || c.topic.size() > bx::cached_topic_max) continue;
        EXPECT_EQ(ticked(alice, c.access, c.topic), c.expected) << c.topic;
        ++asked;
    }
    EXPECT_EQ(asked, 6u);
    EXPECT_EQ(g_clock_reads.load(), 0) << "a check the cache answers reads no clock";
    EXPECT_EQ(bx::g_plugin.metrics.checks.cached.load(), cached_before + asked) << "each counted as cached";
    bx::set_tick_source(nullptr);
}

// The version 5 check while sessions_lock is held or contended: a check
// that finds the lock held gives up its quick path and waits on the way
// that decides, which answers as the quick path would (from the cache, and
// counted so); and checks on several threads, of topics at every length
// around the register and block sizes, while other threads log clients in
// and hold the lock, give the answers of the uncontended check and leave
// no thread asleep.
TEST_F(DecisionCacheTest, TickedChecksOnAHeldOrContendedLockAnswerAsUncontended) {
    add_account("alice", {.features = "*", .topic_id = "A1"});
    add_account("bob", {});
    start("F alice *\n");
    struct mosquitto* alice = login(1, "alice");
    struct mosquitto* nobody = client_handle(7);
    const std::string prefix = "brixalert/0a1b2c3d/logs/public/";
    std::vector<std::string> topics = {"a/b/c/d/", "x", ""};
    for (size_t length : {8, 9, 14, 15, 16, 17, 31, 32, 33, 47, 48, 62, 63, 64, 65, 127, 128, 255, 256, 257}) {
        if (length > prefix.size()) topics.push_back(prefix + std::string(length - prefix.size(), 'q'));
        topics.push_back(std::string(length, 'r'));
    }
    auto ticked = [](struct mosquitto* client, int access, const std::string& topic) {
        bx::access_kind kind{};
        EXPECT_TRUE(bx::access_kind_from_broker(access, &kind));
        return bx::access_result(bx::ticked_access_check(kind, client, topic.c_str()));
    };
    struct asked {
        struct mosquitto* client;
        int access;
        std::string topic;
        int expected;
    };
    std::vector<asked> table;
    for (struct mosquitto* client : {alice, nobody}) {
        for (int access : {rd, wr}) {
            for (const std::string& topic : topics) {
                const int first = ticked(client, access, topic);
                EXPECT_EQ(first, check_access(client, access, topic.c_str())) << topic;
                EXPECT_EQ(ticked(client, access, topic), first) << "again: " << topic;
                table.push_back({client, access, topic, first});
            }
        }
    }
    EXPECT_GT(std::count_if(table.begin(), table.end(), [](const asked& a) { return a.expected == allowed; }), 8)
        << "the table asks allowed topics too";

    // The lock held here: the check waits, and is answered from the cache
    // once it is left.
    ASSERT_EQ(ticked(alice, rd, prefix + "x"), allowed);
    const uint64_t cached_before = bx::g_plugin.metrics.checks.cached.load();
    std::atomic<int> held_answer{-1};
    std::thread waiting;
    {
        bx::lock_guard hold(bx::g_plugin.sessions_lock);
        waiting = std::thread([&] { held_answer.store(ticked(alice, rd, prefix + "x")); });
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_EQ(held_answer.load(), -1) << "answered while another thread held sessions_lock";
    }
    waiting.join();
    EXPECT_EQ(held_answer.load(), allowed);
    EXPECT_EQ(bx::g_plugin.metrics.checks.cached.load(), cached_before + 1) << "the way that decides found it cached";

    // Three threads check, one logs clients in and one holds the lock in
    // turn with them.
    std::atomic<bool> stop_threads{false};
    std::atomic<long> wrong{0};
    constexpr int checkers = 3;
    constexpr int workers = checkers + 2;
    std::atomic<long> progress[workers]{};
    std::atomic<bool> done[workers]{};
    std::vector<std::thread> threads;
    for (int t = 0; t < checkers; ++t) {
        threads.emplace_back([&, t] {
            for (size_t i = static_cast<size_t>(t); !stop_threads.load(); i = (i + 1) % table.size()) {
                const asked& a = table[i];
                if (ticked(a.client, a.access, a.topic) != a.expected) wrong.fetch_add(1);
                progress[t].fetch_add(1, std::memory_order_relaxed);
            }
            done[t].store(true);
        });
    }
    threads.emplace_back([&] {
        for (int i = 0; i < 60; ++i) {
            login(100 + i % 20, "bob");
            progress[checkers].fetch_add(1, std::memory_order_relaxed);
        }
        done[checkers].store(true);
    });
    std::atomic<long> read_under_lock{0};
    threads.emplace_back([&] {
        while (!stop_threads.load()) {
            {
                bx::lock_guard hold(bx::g_plugin.sessions_lock);
                for (int i = 0; i < 200; ++i) {
                    read_under_lock.fetch_add(bx::g_plugin.sessions.count, std::memory_order_relaxed);
                }
            }
            progress[checkers + 1].fetch_add(1, std::memory_order_relaxed);
        }
        done[checkers + 1].store(true);
    });
    // A thread left asleep on sessions_lock stops its count: the watchdog
    // wakes it and counts a stall, so the test fails rather than hangs.
    int stalls = 0;
    long seen[workers] = {};
    std::chrono::steady_clock::time_point moved_at[workers];
    for (auto& at : moved_at) at = std::chrono::steady_clock::now();
    for (bool all_done = false; !all_done;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        long checked = 0;
        all_done = true;
        for (int t = 0; t < workers; ++t) {
            const long now = progress[t].load();
            if (t < checkers) checked += now;
            if (done[t].load()) continue;
            all_done = false;
            if (now != seen[t]) {
                seen[t] = now;
                moved_at[t] = std::chrono::steady_clock::now();
            } else if (std::chrono::steady_clock::now() - moved_at[t] > std::chrono::seconds(3)) {
                ++stalls;
                bx::g_plugin.sessions_lock.wake_waiter();
                moved_at[t] = std::chrono::steady_clock::now();
            }
        }
        if (checked >= 200000 && done[checkers].load()) stop_threads.store(true);
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(stalls, 0) << "a check was left asleep on sessions_lock";
    EXPECT_EQ(wrong.load(), 0);
    for (const asked& a : table) EXPECT_EQ(ticked(a.client, a.access, a.topic), a.expected) << a.topic;
}

// A cached answer is still a use of the session: the table's reuse of the
// least recently used record must not evict a client whose checks all
// came from the cache.
TEST_F(DecisionCacheTest, CachedAnswersStillStampTheSession) {
    add_account("alice", {.features = "*", .topic_id = "A1"});
    start("F alice *\n");
    struct mosquitto* alice = login(1, "alice");
    ASSERT_EQ(check_access(alice, wr, alice_response), allowed);
    uint64_t before = 0;
    {
        bx::lock_guard hold(bx::g_plugin.sessions_lock);
        before = bx::g_plugin.sessions.use_counter;
    }
    for (int i = 0; i < 5; ++i) ASSERT_EQ(check_access(alice, wr, alice_response), allowed);
    bx::lock_guard hold(bx::g_plugin.sessions_lock);
    EXPECT_EQ(bx::g_plugin.sessions.use_counter, before + 5);
    EXPECT_EQ(bx::g_plugin.sessions.records[0].last_use, before + 5);
}

// Checks of one client on several threads while its session logs in again
// and the snapshot is rewritten: every answer is one the state of some
// moment gives, and once the changes stop, every thread sees the last one.
TEST_F(DecisionCacheTest, ThreadsAskingWhileTheSessionAndSnapshotChange) {
    add_account("alice", {.features = "*", .topic_id = "A1"});
    bx_test::test_clock clock(1000000, 1800000050);
    start("F alice *\n");
    set_file_mtime(1800000000);
    struct mosquitto* alice = login(1, "alice");
    std::atomic<bool> stop_threads{false};
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t) {
        threads.emplace_back([&] {
            while (!stop_threads.load()) {
                const int answer = check_access(alice, rd, private_log);
                if (answer != allowed && answer != denied) wrong.fetch_add(1);
            }
        });
    }
    for (int i = 0; i < 20; ++i) {
        rewrite_snapshot(i % 2 == 0 ? "F alice other\n" : "F alice *\n", 1800000100 + i);
        clock.advance_tick(2001);
        login(1, "alice");
    }
    stop_threads.store(true);
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(wrong.load(), 0);
    // The last file ("F alice *", i = 19) is in force.
    EXPECT_EQ(check_access(alice, rd, private_log), allowed);
    rewrite_snapshot("F alice other\n", 1800000200);
    clock.advance_tick(2001);
    EXPECT_EQ(check_access(alice, rd, private_log), denied);
}

}  // namespace
