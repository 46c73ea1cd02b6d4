// The server identity: the option against the fetch at init, what a fetch
// keeps or replaces, the 300000 ms refresh rule on the test clock, and one
// fetch for many threads finding the identity stale at once.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "authsvc/server_identity.h"
#include "plugin/plugin_state.h"
#include "service_test_base.h"
#include "support/test_clock.h"

namespace {

using authsvc_test::service_test_base;

const char* const identity_path = "/internal/server_id";

std::string current_identity() {
    char copy[32];
    bx::copy_server_id(copy);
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
    bx::fetch_server_id();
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
        bx::fetch_server_id();
        EXPECT_EQ(current_identity(), c.identity) << c.name;
        stop_plugin();
    }
}

TEST_F(ServerIdentityTest, NoServiceKeepsTheIdentity) {
    start_plugin("keep0000", "127.0.0.1", bx_test::unused_port());
    bx::fetch_server_id();
    EXPECT_EQ(current_identity(), "keep0000");
}

TEST_F(ServerIdentityTest, RefreshFetchesOnlyAfterMoreThan300000Ms) {
    bx_test::test_clock clock(1000000);
    server_.answer(identity_path, bx_test::http_reply(200, R"({"server_id":"fedcba98"})"));
    start_plugin("0a1b2c3d");

    struct refresh_case {
        const char* name;
        uint64_t tick;
        int fetches;  // total so far
    };
    // The fetch tick starts at 0, so the first check already finds the
    // identity stale.
    std::vector<refresh_case> cases = {
        {"first check after five minutes of uptime", 1000000, 1},
        {"same tick", 1000000, 1},
        {"exactly 300000 ms later", 1300000, 1},
        {"one millisecond later", 1300001, 2},
        {"again exactly 300000 ms after that", 1600001, 2},
        {"and one millisecond more", 1600002, 3},
    };
    for (const refresh_case& c : cases) {
        clock.set_tick(c.tick);
        bx::refresh_server_id();
        EXPECT_EQ(server_.count(identity_path), c.fetches) << c.name;
    }
    EXPECT_EQ(fetch_tick(), 1600002u);
    EXPECT_EQ(current_identity(), "fedcba98");
}

TEST_F(ServerIdentityTest, FailedFetchWaitsForTheNextInterval) {
    bx_test::test_clock clock(1000000);
    server_.answer(identity_path, bx_test::http_reply(500));
    start_plugin("0a1b2c3d");
    bx::refresh_server_id();
    clock.advance_tick(300000);
    bx::refresh_server_id();
    EXPECT_EQ(server_.count(identity_path), 1);
    EXPECT_EQ(current_identity(), "0a1b2c3d");
}

TEST_F(ServerIdentityTest, EmptyIdentityFetchesAtEveryCheck) {
    bx_test::test_clock clock(1000);
    start_plugin("", "127.0.0.1", bx_test::unused_port());
    for (int check = 0; check < 3; ++check) {
        bx::refresh_server_id();
        EXPECT_EQ(current_identity(), "") << "check " << check;
    }
    stop_plugin();

    // The same through the fixture, to count the attempts.
    server_.answer(identity_path, bx_test::http_reply(503));
    start_plugin("");
    for (int check = 0; check < 3; ++check) bx::refresh_server_id();
    EXPECT_EQ(server_.count(identity_path), 4) << "one at init and one per check";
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
            bx::refresh_server_id();
            seen[i] = current_identity();
        });
    }
    for (std::thread& t : checks) t.join();
    EXPECT_EQ(server_.count(identity_path), 1);
    for (const std::string& s : seen) EXPECT_TRUE(s == "0a1b2c3d" || s == "fedcba98") << s;
    EXPECT_EQ(current_identity(), "fedcba98");
}

}  // namespace
