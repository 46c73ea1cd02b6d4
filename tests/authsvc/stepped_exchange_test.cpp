// The exchange stepped on a non-blocking socket: the same status and answer
// as the blocking exchange for every kind of reply, its time limits read
// from the time its owner passes in, answers of any size, many exchanges
// under way at once, giving one up midway, and memory running out.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "authsvc/auth_exchange.h"
#include "authsvc/stepped_exchange.h"
#include "platform/clock.h"
#include "plugin/plugin_state.h"
#include "exchange_outcome.h"
#include "service_test_base.h"
#include "util/alloc.h"

namespace {

using authsvc_test::outcome;
using authsvc_test::service_test_base;

outcome take_outcome(bx::stepped_exchange& exchange) {
    char* answer = bx::take_exchange_answer(exchange);
    outcome got{exchange.status, std::nullopt, exchange.failure};
    if (answer != nullptr) got.answer = std::string(answer);
    bx::mem_free(answer);
    bx::end_exchange(exchange);
    return got;
}

// Steps the exchange every millisecond of real time until it finishes,
// passing the real monotonic time.
outcome run_stepped(const char* method, const char* path, const char* body) {
    bx::stepped_exchange exchange;
    bx::start_exchange(exchange, bx::g_plugin.options.endpoint, method, path, body, bx::system_tick_ms());
    while (exchange.stage != bx::exchange_stage::finished &&
           !bx::advance_exchange(exchange, bx::system_tick_ms())) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return take_outcome(exchange);
}

class SteppedExchangeTest : public service_test_base {};

// Every reply that ends within a second gives the stepped exchange the
// blocking exchange's status and answer, request bytes included.
TEST_F(SteppedExchangeTest, SameOutcomeAsTheBlockingExchange) {
    start_plugin();
    const std::string ok = "HTTP/1.0 200 OK\r\nContent-Type: application/json\r\n\r\n{\"a\":\"b\"}";
    struct reply_case {
        const char* name;
        bx_test::auth_reply reply;
        int result;
    };
    const std::vector<reply_case> cases = {
        {"200 with a reason", bx_test::raw_reply(ok), 200},
        {"404", bx_test::raw_reply("HTTP/1.0 404 Not Found\r\n\r\n"), 404},
        {"closed without a byte", bx_test::close_reply(), -1},
        {"lowercase http", bx_test::raw_reply("http/1.0 200 OK\r\n\r\n"), -1},
        {"HTTP/ and no space", bx_test::raw_reply("HTTP/1.0\r\n\r\n"), -1},
        {"first space followed by letters", bx_test::raw_reply("HTTP/1.0 OK 200\r\n\r\n"), 0},
        {"a few bytes at a time", bx_test::trickled(bx_test::raw_reply(ok), 3, 2), 200},
        {"answered after 300 ms", [] {
             bx_test::auth_reply late = bx_test::http_reply(200, "{}");
             late.delay_before_ms = 300;
             return late;
         }(), 200},
        {"NUL inside the answer", bx_test::raw_reply(std::string("HTTP/1.0 200\0 tail", 18)), 200},
        {"an answer of 100000 bytes", bx_test::large_reply(100000), 200},
    };
    for (const reply_case& c : cases) {
        server_.answer("/internal/auth", c.reply);
        server_.clear_requests();
        const outcome blocking = authsvc_test::blocking_exchange("POST", "/internal/auth", "{\"username\":\"u\"}");
        const outcome stepped = run_stepped("POST", "/internal/auth", "{\"username\":\"u\"}");
        EXPECT_EQ(stepped.result, c.result) << c.name;
        EXPECT_EQ(stepped.result, blocking.result) << c.name;
        EXPECT_EQ(stepped.answer, blocking.answer) << c.name;
        EXPECT_EQ(stepped.failure, blocking.failure) << c.name;
        const std::vector<bx_test::auth_request> seen = server_.requests();
        ASSERT_EQ(seen.size(), 2u) << c.name;
        EXPECT_EQ(seen[1].raw, seen[0].raw) << c.name;
    }
}

TEST_F(SteppedExchangeTest, NoConnectionGivesMinusOneAndNoAnswer) {
    struct connect_case {
        const char* name;
        std::string host;
        int port;
    };
    const std::vector<connect_case> cases = {
        {"nothing listening", "127.0.0.1", bx_test::unused_port()},
        {"a host name is not looked up", "localhost", server_.port()},
        {"not an address at all", "", server_.port()},
    };
    for (const connect_case& c : cases) {
        start_plugin("0a1b2c3d", c.host, c.port);
        const outcome got = run_stepped("GET", "/internal/server_id", nullptr);
        EXPECT_EQ(got.result, -1) << c.name;
        EXPECT_FALSE(got.answer.has_value()) << c.name;
        EXPECT_EQ(got.failure, bx::exchange_failure::unreachable) << c.name;
        stop_plugin();
    }
    EXPECT_EQ(server_.connections(), 0);
}

// The limits count the time the owner passes in: each case steps the
// exchange at the given times after its start, with real time between the
// steps for the service to do its part, and must be finished exactly at the
// last one.
TEST_F(SteppedExchangeTest, TimeLimitsRunOnTheTimeGiven) {
    bx_test::unanswered_port unanswered;
    ASSERT_NE(unanswered.port(), 0);
    bx_test::auth_reply status_then_silence = bx_test::raw_reply("HTTP/1.0 201 Created\r\n");
    status_then_silence.silence_after_ms = 60000;
    const std::string ok = "HTTP/1.0 200 OK\r\n\r\n{}";
    struct limit_case {
        const char* name;
        int port;                       // 0: the service
        bx_test::auth_reply reply;
        std::vector<uint64_t> steps;    // times after the start; finished only at the last
        int result;
        std::optional<std::string> answer;  // of a cut-off answer: what it begins with
        bool await_bytes;               // new bytes arrive before each step
        bx::exchange_failure failure;   // as the log names it
    };
    const std::vector<limit_case> cases = {
        {"silent service: 3000 ms without a byte", 0, bx_test::silent_reply(60000), {0, 2999, 3000}, -1, "", false,
         bx::exchange_failure::timed_out},
        {"status then silence: what arrived counts", 0, status_then_silence, {0, 2999, 3000}, 201,
         "HTTP/1.0 201 Created\r\n", false, bx::exchange_failure::none},
        {"connect never answered: 3000 ms", unanswered.port(), bx_test::silent_reply(0), {0, 2999, 3000}, -1,
         std::nullopt, false, bx::exchange_failure::unreachable},
        // Each byte starts the 3000 ms of silence again, but the whole
        // exchange ends at 6000 ms, and what it cut off counts as no answer.
        // The answer takes 10 s of real time, so it never ends first.
        {"a byte between every two steps: cut off at 6000 ms", 0,
         bx_test::trickled(bx_test::raw_reply(ok + std::string(300, 'x')), 1, 30),
         {0, 2000, 4000, 5999, 6000}, -1, "HTTP/1", true, bx::exchange_failure::timed_out},
    };
    for (const limit_case& c : cases) {
        start_plugin("0a1b2c3d", "127.0.0.1", c.port);
        server_.answer("/internal/auth", c.reply);
        const uint64_t start = 1000000;
        bx::stepped_exchange exchange;
        bx::start_exchange(exchange, bx::g_plugin.options.endpoint, "POST", "/internal/auth", "{}", start);
        // Real time for the service to do its part, while the exchange's
        // time stands at the step before: bytes read then start its wait.
        const auto let_the_service_act = [&](uint64_t at, bool until_bytes) {
            const size_t held = exchange.received.held;
            for (int waited = 0; waited < 3000; waited += 5) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                if (bx::advance_exchange(exchange, start + at)) return;
                if (waited >= 100 && (!until_bytes || exchange.received.held > held)) return;
            }
        };
        for (size_t i = 0; i < c.steps.size(); ++i) {
            let_the_service_act(i == 0 ? 0 : c.steps[i - 1], c.await_bytes || (i == 0 && c.answer.has_value() &&
                                                                               !c.answer->empty()));
            const bool last = i + 1 == c.steps.size();
            EXPECT_EQ(bx::advance_exchange(exchange, start + c.steps[i]), last) << c.name << ", step " << i;
        }
        const outcome got = take_outcome(exchange);
        EXPECT_EQ(got.result, c.result) << c.name;
        EXPECT_EQ(got.failure, c.failure) << c.name;
        EXPECT_EQ(got.answer.has_value(), c.answer.has_value()) << c.name;
        if (got.answer.has_value() && c.answer.has_value()) {
            EXPECT_EQ(got.answer->rfind(*c.answer, 0), 0u) << c.name << ": " << *got.answer;
        }
        stop_plugin();
    }
}

TEST_F(SteppedExchangeTest, AnswerOfTenMebibytesKeepsAtMostEightMebibytesLessOne) {
    start_plugin();
    const bx_test::auth_reply big = bx_test::large_reply(10 * 1024 * 1024);
    server_.answer("/internal/auth", big);
    const outcome got = run_stepped("POST", "/internal/auth", "{}");
    EXPECT_EQ(got.result, 200);
    ASSERT_TRUE(got.answer.has_value());
    EXPECT_LE(got.answer->size(), 8388607u);
    EXPECT_GT(got.answer->size(), 8388608u - 4097u);
    EXPECT_EQ(big.bytes.compare(0, got.answer->size(), *got.answer), 0);
}

// Fifty exchanges with a service that answers each after 300 ms all finish
// together, since none waits for another.
TEST_F(SteppedExchangeTest, ManyExchangesUnderWayAtOnce) {
    start_plugin();
    bx_test::auth_reply late = bx_test::http_reply(200, "{\"n\":\"1\"}");
    late.delay_before_ms = 300;
    server_.answer("/internal/auth", late);
    std::vector<bx::stepped_exchange> exchanges(50);
    const auto began = std::chrono::steady_clock::now();
    for (bx::stepped_exchange& exchange : exchanges) {
        bx::start_exchange(exchange, bx::g_plugin.options.endpoint, "POST", "/internal/auth", "{}",
                           bx::system_tick_ms());
    }
    size_t finished = 0;
    while (finished < exchanges.size()) {
        finished = 0;
        for (bx::stepped_exchange& exchange : exchanges) {
            if (exchange.stage == bx::exchange_stage::finished ||
                bx::advance_exchange(exchange, bx::system_tick_ms())) {
                ++finished;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const auto took = std::chrono::steady_clock::now() - began;
    for (bx::stepped_exchange& exchange : exchanges) EXPECT_EQ(take_outcome(exchange).result, 200);
    // One after another they would take 15 s.
    EXPECT_LT(took, std::chrono::seconds(5));
    EXPECT_EQ(server_.count("/internal/auth"), 50);
}

// An exchange given up before it finished, connected or partly answered,
// closes its socket and frees everything it held.
TEST_F(SteppedExchangeTest, GivingUpMidwayClosesTheConnection) {
    start_plugin();
    for (const char* stage : {"connected", "part of the answer read"}) {
        bx_test::auth_reply reply = bx_test::raw_reply("HTTP/1.0 200 OK\r\n");
        if (std::string(stage) == "connected") reply = bx_test::silent_reply(60000);
        reply.silence_after_ms = 60000;
        server_.answer("/internal/auth", reply);
        const int connections = server_.connections();
        bx::stepped_exchange exchange;
        bx::start_exchange(exchange, bx::g_plugin.options.endpoint, "POST", "/internal/auth", "{}",
                           bx::system_tick_ms());
        for (int i = 0; i < 100 && server_.connections() == connections; ++i) {
            bx::advance_exchange(exchange, bx::system_tick_ms());
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_FALSE(bx::advance_exchange(exchange, bx::system_tick_ms())) << stage;
        bx::end_exchange(exchange);
        EXPECT_EQ(exchange.stage, bx::exchange_stage::finished) << stage;
        EXPECT_EQ(exchange.socket, bx::invalid_socket_handle) << stage;
    }
}

// Every allocation failing in turn: a request that cannot be made finishes
// at once without an answer; a buffer that cannot grow ends the answer with
// what it holds. Nothing leaks.
TEST_F(SteppedExchangeTest, EachAllocationFailingInTurn) {
    start_plugin();
    const bx_test::auth_reply reply = bx_test::large_reply(100000);
    server_.answer("/internal/server_id", reply);
    const long live = bx_test::live_blocks();
    bool completed = false;
    for (long n = 1; !completed && n < 100; ++n) {
        bx::alloc_testing::fail_at(n);
        const outcome got = run_stepped("GET", "/internal/server_id", nullptr);
        completed = !bx::alloc_testing::failure_injected();
        bx::alloc_testing::fail_at(0);
        if (!got.answer.has_value()) {
            EXPECT_EQ(got.result, -1) << "failing allocation " << n;
        } else {
            EXPECT_EQ(got.result, 200) << "failing allocation " << n;
            EXPECT_EQ(reply.bytes.compare(0, got.answer->size(), *got.answer), 0) << "failing allocation " << n;
            if (completed) EXPECT_EQ(got.answer->size(), reply.bytes.size());
        }
        EXPECT_EQ(bx_test::live_blocks(), live) << "failing allocation " << n;
    }
    EXPECT_TRUE(completed);
}

}  // namespace
