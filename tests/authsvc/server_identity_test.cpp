// The server identity: the option against the fetch at init, what a fetch
// keeps or replaces, the 300000 ms refresh rule on the test clock, and one
// fetch for many threads finding the identity stale at once.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "authsvc/server_identity.h"
#include "plugin/access_check.h"
#include "plugin/plugin_state.h"
#include "service_test_base.h"
#include "support/test_clock.h"

namespace {

using authsvc_test::service_test_base;

const char* const identity_path = "/internal/server_id";

// The identity functions bound to the plugin's state, as the plugin binds them.
bool fetch_server_id() {
    return bx::fetch_server_id(bx::g_plugin.options.endpoint, bx::g_plugin.identity, bx::g_plugin.server_id_lock);
}
void refresh_server_id() {
    bx::refresh_server_id(bx::g_plugin.options.endpoint, bx::g_plugin.identity, bx::g_plugin.server_id_lock);
}

std::string current_identity() {
    char copy[32];
    bx::copy_server_id(bx::g_plugin.identity, bx::g_plugin.server_id_lock, copy);
    return copy;
}

uint64_t fetch_tick() {
    bx::lock_guard hold(bx::g_plugin.server_id_lock);
    return bx::g_plugin.identity.fetch_tick;
}

class ServerIdentityTest : public service_test_base {};

TEST_F(ServerIdentityTest, OptionAgainstFetchAtInit) {
    server_.answer(identity_path, bx_test::http_reply(200, R"({"server_id":"fedcba98"})"));
    start_plugin("0a1b2c3d");
    EXPECT_EQ(server_.count(identity_path), 0) << "an identity from the option is not fetched";
    EXPECT_EQ(current_identity(), "0a1b2c3d");
    fetch_server_id();
    EXPECT_EQ(current_identity(), "fedcba98") << "a fetched value replaces the option's";
    stop_plugin();

    server_.clear_requests();
    start_plugin("");
    EXPECT_EQ(server_.count(identity_path), 1);
    EXPECT_EQ(server_.last_request().method, "GET");
    EXPECT_EQ(current_identity(), "fedcba98");
    EXPECT_EQ(fetch_tick(), 0u) << "the fetch at init leaves the fetch tick alone";
}

TEST_F(ServerIdentityTest, WhatAFetchKeepsAndReplaces) {
    const std::string forty = "0123456789abcdef0123456789abcdef01234567";
    struct fetch_case {
        const char* name;
        bx_test::auth_reply reply;
        std::string identity;  // after the fetch, starting from "keep0000"
    };
    std::vector<fetch_case> cases = {
        {"plain value", bx_test::http_reply(200, R"({"server_id":"0a1b2c3d"})"), "0a1b2c3d"},
        {"40 characters cut to 31", bx_test::http_reply(200, "{\"server_id\":\"" + forty + "\"}"),
         forty.substr(0, 31)},
        {"nested key", bx_test::http_reply(200, R"({"broker":{"server_id":"n1"}})"), "n1"},
        {"no closing quote", bx_test::raw_reply("HTTP/1.0 200 OK\r\n\r\n{\"server_id\":\"abc"),
         "abc"},
        {"empty value", bx_test::http_reply(200, R"({"server_id":""})"), "keep0000"},
        {"number value", bx_test::http_reply(200, R"({"server_id":12345678})"), "keep0000"},
        {"key missing", bx_test::http_reply(200, R"({"id":"0a1b2c3d"})"), "keep0000"},
        {"status 404", bx_test::http_reply(404, R"({"server_id":"0a1b2c3d"})"), "keep0000"},
        {"status 201", bx_test::http_reply(201, R"({"server_id":"0a1b2c3d"})"), "keep0000"},
        {"closed without a byte", bx_test::close_reply(), "keep0000"},
        {"not http", bx_test::raw_reply(R"({"server_id":"0a1b2c3d"})"), "keep0000"},
    };
    for (const fetch_case& c : cases) {
        start_plugin("keep0000");
        server_.answer(identity_path, c.reply);
        fetch_server_id();
        EXPECT_EQ(current_identity(), c.identity) << c.name;
        stop_plugin();
    }
}

TEST_F(ServerIdentityTest, NoServiceKeepsTheIdentity) {
    start_plugin("keep0000", "127.0.0.1", bx_test::unused_port());
    fetch_server_id();
    EXPECT_EQ(current_identity(), "keep0000");
}

// The refresh rule, asked directly and through access checks, which test
// it first without the lock and take the lock only when it may be due; in
// the middle of the clock's range and where the tick passes its end.
TEST_F(ServerIdentityTest, RefreshFetchesOnlyAfterMoreThan300000Ms) {
    struct way {
        const char* name;
        void (*refresh)();
    };
    const way ways[] = {
        {"refresh", [] { refresh_server_id(); }},
        {"access check",
         [] {
             static int client;
             bx::access_check(bx::access_kind::read, &client, "brixalert/0a1b2c3d/logs/x", bx::client_report{},
                              bx::identity_upkeep::fetch_in_check);
         }},
    };
    struct refresh_case {
        const char* name;
        uint64_t tick;
        int fetches;  // total so far
    };
    struct timeline {
        const char* name;
        std::vector<refresh_case> cases;
        uint64_t last_decision;
    };
    const uint64_t end = UINT64_MAX;
    // The fetch tick starts at 0, so the first check already finds the
    // identity stale.
    const timeline timelines[] = {
        {"mid-range",
         {
             {"first check after five minutes of uptime", 1000000, 1},
             {"same tick", 1000000, 1},
             {"exactly 300000 ms later", 1300000, 1},
             {"one millisecond later", 1300001, 2},
             {"again exactly 300000 ms after that", 1600001, 2},
             {"and one millisecond more", 1600002, 3},
         },
         1600002},
        {"across the clock's end",
         {
             {"decided 1000 ms before the end", end - 1000, 1},
             {"at the last tick", end, 1},
             {"past the end", 0, 1},
             {"exactly 300000 ms after the decision", 298999, 1},
             {"one millisecond later", 299000, 2},
             {"again exactly 300000 ms after that", 599000, 2},
         },
         299000},
        {"decided at the clock's last tick",
         {
             {"decided at the last tick", end, 1},
             {"same tick", end, 1},
             {"past the end", 0, 1},
             {"exactly 300000 ms after the decision", 299999, 1},
             {"one millisecond later", 300000, 2},
         },
         300000},
    };
    for (const way& w : ways) {
        for (const timeline& t : timelines) {
            bx_test::test_clock clock(t.cases.front().tick);
            server_.clear_requests();
            server_.answer(identity_path, bx_test::http_reply(200, R"({"server_id":"fedcba98"})"));
            start_plugin("0a1b2c3d");
            for (const refresh_case& c : t.cases) {
                clock.set_tick(c.tick);
                w.refresh();
                EXPECT_EQ(server_.count(identity_path), c.fetches) << w.name << ", " << t.name << ": " << c.name;
            }
            EXPECT_EQ(fetch_tick(), t.last_decision) << w.name << ", " << t.name;
            EXPECT_EQ(current_identity(), "fedcba98") << w.name << ", " << t.name;
            stop_plugin();
        }
    }
}

// The quick test a check makes without the lock answers as the locked
// refresh decision would, and goes the locked way whenever it cannot tell.
TEST_F(ServerIdentityTest, QuickTestWithoutTheLockAgreesWithTheRefreshRule) {
    bx::server_identity identity{};
    uint64_t generation = 99;
    EXPECT_FALSE(bx::identity_quiet_at(identity, 5000, &generation)) << "no identity known";
    EXPECT_EQ(generation, 99u) << "nothing is read when the answer is no";

    bx::set_server_id(identity, "0a1b2c3d");  // fetch tick 0, as after init with the option
    struct quiet_case {
        const char* name;
        uint64_t fetch_tick;  // set through a refresh decision
        uint64_t now;
        bool quiet;
    };
    const quiet_case cases[] = {
        {"set at tick 0, asked at 0", 0, 0, true},
        {"set at 0, asked at 300000", 0, 300000, true},
        {"set at 0, asked at 300001", 0, 300001, false},
        {"decided at 1300001, asked at the same tick", 1300001, 1300001, true},
        {"asked 300000 ms later", 1300001, 1600001, true},
        {"asked 300001 ms later", 1300001, 1600002, false},
        {"asked with a reading older than the decision", 1300001, 1300000, false},
        {"asked at the clock's end", 1300001, UINT64_MAX, false},
    };
    bx::platform_lock lock;
    lock.create();
    for (const quiet_case& c : cases) {
        if (c.fetch_tick != identity.fetch_tick) {
            // A refresh decision at c.fetch_tick records it, as a check's would.
            bool missing = true;
            ASSERT_TRUE(bx::begin_identity_refresh(identity, lock, c.fetch_tick, &missing)) << c.name;
            EXPECT_FALSE(missing) << c.name;
        }
        generation = 0;
        EXPECT_EQ(bx::identity_quiet_at(identity, c.now, &generation), c.quiet) << c.name;
        if (c.quiet) {
            char copy[32];
            EXPECT_EQ(generation, bx::copy_server_id(identity, lock, copy)) << c.name;
        }
        if (c.quiet && c.now != c.fetch_tick) {
            // The locked decision at the same tick agrees: nothing due.
            bool missing = true;
            EXPECT_FALSE(bx::begin_identity_refresh(identity, lock, c.now, &missing)) << c.name;
        }
    }
    const uint64_t before = bx::server_id_generation(identity);
    bx::set_server_id(identity, "fedcba98");
    EXPECT_EQ(bx::server_id_generation(identity), before + 1) << "a new identity raises the generation";
    ASSERT_TRUE(bx::identity_quiet_at(identity, 1300001, &generation));
    EXPECT_EQ(generation, before + 1);
    bx::reset_server_identity(identity);
    EXPECT_FALSE(bx::identity_quiet_at(identity, 1300001, &generation)) << "reset forgets the identity";
    EXPECT_EQ(bx::server_id_generation(identity), 0u);
    lock.destroy();
}

TEST_F(ServerIdentityTest, FailedFetchWaitsForTheNextInterval) {
    bx_test::test_clock clock(1000000);
    server_.answer(identity_path, bx_test::http_reply(500));
    start_plugin("0a1b2c3d");
    refresh_server_id();
    clock.advance_tick(300000);
    refresh_server_id();
    EXPECT_EQ(server_.count(identity_path), 1);
    EXPECT_EQ(current_identity(), "0a1b2c3d");
}

// While no identity is known, attempts back off: the first check at least
// 2000 ms after a failed attempt ended tries again, and each further failure
// doubles the wait up to 60000 ms. Init's fetch is the first attempt. A
// success ends the back-off, and the known identity is next fetched 300000
// ms after the attempt that learnt it.
TEST_F(ServerIdentityTest, MissingIdentityIsAskedForWithBackOff) {
    bx_test::test_clock clock(1000000);
    server_.answer(identity_path, bx_test::http_reply(404));
    start_plugin("");
    struct attempt_case {
        const char* name;
        uint64_t tick;
        int attempts;  // so far, init's included
    };
    const uint64_t t = 1000000;
    const std::vector<attempt_case> cases = {
        {"right after the failure at init", t, 1},
        {"1999 ms after it", t + 1999, 1},
        {"2000 ms after it", t + 2000, 2},
        {"the same tick again", t + 2000, 2},
        {"3999 ms after the second", t + 5999, 2},
        {"4000 ms after the second", t + 6000, 3},
        {"8000 ms after the third", t + 14000, 4},
        {"16000 ms after the fourth", t + 30000, 5},
        {"32000 ms after the fifth", t + 62000, 6},
        {"59999 ms after the sixth", t + 121999, 6},
        {"60000 ms after the sixth: the wait stops growing", t + 122000, 7},
        {"60000 ms after the seventh", t + 182000, 8},
    };
    for (const attempt_case& c : cases) {
        clock.set_tick(c.tick);
        refresh_server_id();
        EXPECT_EQ(server_.count(identity_path), c.attempts) << c.name;
        EXPECT_EQ(current_identity(), "") << c.name;
    }

    server_.answer(identity_path, bx_test::http_reply(200, R"({"server_id":"fedcba98"})"));
    clock.set_tick(t + 242000);
    refresh_server_id();
    EXPECT_EQ(current_identity(), "fedcba98");
    const std::vector<attempt_case> known = {
        {"right after it was learnt", t + 242001, 9},
        {"300000 ms after the attempt that learnt it", t + 542000, 9},
        {"one millisecond more", t + 542001, 10},
    };
    for (const attempt_case& c : known) {
        clock.set_tick(c.tick);
        refresh_server_id();
        EXPECT_EQ(server_.count(identity_path), c.attempts) << c.name;
    }
}

// An attempt that waits for a silent service holds only its own check:
// the others find it running and go on at once with the empty identity.
TEST_F(ServerIdentityTest, OneAttemptAtATimeWhileTheIdentityIsMissing) {
    bx_test::test_clock clock(1000000);
    std::promise<void> arrived;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> held{0};
    server_.on_request([&](const bx_test::auth_request&) {
        if (held.fetch_add(1) == 1) {  // the first request is init's
            arrived.set_value();
            released.wait();
        }
        return bx_test::http_reply(503);
    });
    start_plugin("");
    clock.advance_tick(2000);
    std::thread waiting([] { refresh_server_id(); });
    arrived.get_future().wait();
    for (int check = 0; check < 5; ++check) {
        refresh_server_id();
        clock.advance_tick(60000);
    }
    EXPECT_EQ(server_.count(identity_path), 2) << "init's and the one waiting";
    release.set_value();
    waiting.join();
    // The attempt ended 300000 ms after it began; its 4000 ms wait counts
    // from that end.
    clock.advance_tick(3999);
    refresh_server_id();
    EXPECT_EQ(server_.count(identity_path), 2);
    clock.advance_tick(1);
    refresh_server_id();
    EXPECT_EQ(server_.count(identity_path), 3);
}

TEST_F(ServerIdentityTest, ManyThreadsFindingItStaleStartOneFetch) {
    bx_test::test_clock clock(1000000);
    bx_test::auth_reply slow = bx_test::http_reply(200, R"({"server_id":"fedcba98"})");
    slow.delay_before_ms = 300;
    server_.answer(identity_path, slow);
    start_plugin("0a1b2c3d");

    std::atomic<int> ready{0};
    std::vector<std::thread> checks;
    std::vector<std::string> seen(8);
    for (size_t i = 0; i < seen.size(); ++i) {
        checks.emplace_back([&, i] {
            ready.fetch_add(1);
            while (ready.load() < static_cast<int>(seen.size())) std::this_thread::yield();
            refresh_server_id();
            seen[i] = current_identity();
        });
    }
    for (std::thread& t : checks) t.join();
    EXPECT_EQ(server_.count(identity_path), 1);
    for (const std::string& s : seen) EXPECT_TRUE(s == "0a1b2c3d" || s == "fedcba98") << s;
    EXPECT_EQ(current_identity(), "fedcba98");
}

}  // namespace
