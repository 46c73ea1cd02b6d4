// The exchange with the auth service: the request bytes, the status read
// from every kind of answer, the answer handed to the caller or not, the
// size bound, memory running out, and arbitrary bytes from the service.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <optional>
#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "authsvc/auth_exchange.h"
#include "authsvc/json_reader.h"
#include "exchange_outcome.h"
#include "plugin/broker_api.h"
#include "service_test_base.h"
#include "support/fake_broker.h"
#include "plugin/plugin_state.h"
#include "util/alloc.h"

namespace {

using authsvc_test::service_test_base;

using authsvc_test::blocking_exchange;
using authsvc_test::outcome;

// Adds nothing to service_test_base; the tests use its loopback server_ together with start_plugin
// and stop_plugin.
class AuthExchangeTest : public service_test_base {};

TEST_F(AuthExchangeTest, RequestBytesOfBothFormats) {
    start_plugin();
    const std::string host = "Host: 127.0.0.1:" + std::to_string(server_.port()) + "\r\n";
    const std::string body48 = R"({"username":"alic","password":"pw","address":""})";
    // The expected Content-Length: 48 is written by hand, so the literal must keep exactly that
    // many bytes.
    ASSERT_EQ(body48.size(), 48u);
    struct request_case {
        const char* name;
        const char* method;
        const char* path;
        const char* body;
        std::string expected;
    };
    std::vector<request_case> cases = {
        {"with a 48-byte body", "POST", "/internal/auth", body48.c_str(),
         "POST /internal/auth HTTP/1.0\r\n" + host +
             "Content-Type: application/json\r\nContent-Length: 48\r\nConnection: close\r\n\r\n" +
             body48},
        {"without a body", "GET", "/internal/server_id", nullptr,
         "GET /internal/server_id HTTP/1.0\r\n" + host + "Connection: close\r\n\r\n"},
        {"with an empty body", "POST", "/internal/auth", "",
         "POST /internal/auth HTTP/1.0\r\n" + host +
             "Content-Type: application/json\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
    };
    // Every path gets a bare 200, so both the auth and the server_id requests are answered.
    server_.answer_others(bx_test::http_reply(200));
    for (const request_case& c : cases) {
        // Cleared for each case, so the single recorded request is the one just sent, compared
        // byte for byte.
        server_.clear_requests();
        EXPECT_EQ(blocking_exchange(c.method, c.path, c.body).result, 200) << c.name;
        std::vector<bx_test::auth_request> seen = server_.requests();
        ASSERT_EQ(seen.size(), 1u) << c.name;
        EXPECT_EQ(seen[0].raw, c.expected) << c.name;
    }
}

// A status is read only when the reply starts with "HTTP/" in exactly that case. Otherwise, or
// when the reply holds no space at all, the result is -1 with not_http. After the first space
// anywhere, white space and a sign are skipped and digits are read up to a non-digit: "OK 200"
// gives 0, "-7" gives -7, and a value past 32 bits gives 2147483647. The answer is the bytes
// received up to the first NUL, present even when empty.
TEST_F(AuthExchangeTest, StatusAndAnswerForEveryKindOfReply) {
    start_plugin();
    const std::string ok = "HTTP/1.0 200 OK\r\nContent-Type: application/json\r\n\r\n{\"a\":\"b\"}";
    struct reply_case {
        const char* name;
        bx_test::auth_reply reply;
        int result;
        std::optional<std::string> answer;
        bx::exchange_failure failure;
    };
    using enum bx::exchange_failure;
    // The status line arrives, then 3600 ms of silence, longer than the 3000 ms a receive waits.
    // What arrived is kept, with status 201 and no failure. With silent_reply(3600) nothing
    // arrives, and the result is a time-out.
    bx_test::auth_reply cut_by_silence = bx_test::raw_reply("HTTP/1.0 201 Created\r\n");
    cut_by_silence.silence_after_ms = 3600;
    std::vector<reply_case> cases = {
        {"200 with a reason", bx_test::raw_reply(ok), 200, ok, none},
        {"404", bx_test::raw_reply("HTTP/1.0 404 Not Found\r\n\r\n"), 404,
         "HTTP/1.0 404 Not Found\r\n\r\n", none},
        {"HTTP/1.1 500", bx_test::raw_reply("HTTP/1.1 500 Oops\r\n\r\n"), 500,
         "HTTP/1.1 500 Oops\r\n\r\n", none},
        {"closed without a byte", bx_test::close_reply(), -1, "", not_http},
        {"silent past the time-out", bx_test::silent_reply(3600), -1, "", timed_out},
        {"lowercase http", bx_test::raw_reply("http/1.0 200 OK\r\n\r\n"), -1,
         "http/1.0 200 OK\r\n\r\n", not_http},
        {"not http at all", bx_test::raw_reply("{\"server_id\":\"x\"}"), -1,
         "{\"server_id\":\"x\"}", not_http},
        {"HTTP/ and no space", bx_test::raw_reply("HTTP/1.0\r\n\r\n"), -1, "HTTP/1.0\r\n\r\n", not_http},
        {"first space followed by letters", bx_test::raw_reply("HTTP/1.0 OK 200\r\n\r\n"), 0,
         "HTTP/1.0 OK 200\r\n\r\n", none},
        {"status after a later space", bx_test::raw_reply("HTTP/1.0\r\nX-Status: 201\r\n\r\n"), 201,
         "HTTP/1.0\r\nX-Status: 201\r\n\r\n", none},
        {"leading white space and sign", bx_test::raw_reply("HTTP/1.0  +200x"), 200,
         "HTTP/1.0  +200x", none},
        {"negative status", bx_test::raw_reply("HTTP/1.0 -7"), -7, "HTTP/1.0 -7", none},
        {"status beyond 32 bits saturates", bx_test::raw_reply("HTTP/1.0 99999999999999 OK"),
         2147483647, "HTTP/1.0 99999999999999 OK", none},
        {"only the status line", bx_test::raw_reply("HTTP/1.0 200"), 200, "HTTP/1.0 200", none},
        {"sent a few bytes at a time", bx_test::trickled(bx_test::raw_reply(ok), 3, 2), 200, ok, none},
        {"cut short by the time-out", cut_by_silence, 201, "HTTP/1.0 201 Created\r\n", none},
        {"NUL inside the answer", bx_test::raw_reply(std::string("HTTP/1.0 200\0 tail", 18)), 200,
         "HTTP/1.0 200", none},
    };
    for (const reply_case& c : cases) {
        // answer replaces the reply for the path, so each case is served its own reply.
        server_.answer("/internal/auth", c.reply);
        outcome got = blocking_exchange("POST", "/internal/auth", "{}");
        EXPECT_EQ(got.result, c.result) << c.name;
        EXPECT_EQ(got.answer, c.answer) << c.name;
        EXPECT_EQ(got.failure, c.failure) << c.name;
    }
}

TEST_F(AuthExchangeTest, AnswerOfTenMebibytesKeepsAtMostEightMebibytesLessOne) {
    start_plugin();
    bx_test::auth_reply big = bx_test::large_reply(10 * 1024 * 1024);
    server_.answer("/internal/auth", big);
    char* answer = nullptr;
    EXPECT_EQ(bx::auth_exchange(bx::g_plugin.options.endpoint, "POST", "/internal/auth", "{}", &answer), 200);
    ASSERT_NE(answer, nullptr);
    size_t kept = strlen(answer);
    // 8388607 is 8 MiB less one byte, leaving room for the terminating NUL. The lower bound is
    // 8388608 - 4097 = 8384511, so the 10 MiB reply was cut near the limit, not early.
    EXPECT_LE(kept, 8388607u);
    // Receiving stops only once fewer than 4097 bytes of 8 MiB are free.
    EXPECT_GT(kept, 8388608u - 4097u);
    // The kept text must be the leading bytes of the reply, unchanged.
    EXPECT_EQ(std::memcmp(answer, big.bytes.data(), kept), 0);
    bx::mem_free(answer);
}

// A refused connect and a host given as something other than a numeric address both fail before
// anything is sent. Unlike a reply closed without a byte, these leave no answer at all.
TEST_F(AuthExchangeTest, NoConnectionGivesMinusOneAndNoAnswer) {
    struct connect_case {
        const char* name;
        std::string host;
        int port;
    };
    std::vector<connect_case> cases = {
        {"nothing listening", "127.0.0.1", bx_test::unused_port()},
        {"a host name is not looked up", "localhost", server_.port()},
        {"not an address at all", "", server_.port()},
    };
    for (const connect_case& c : cases) {
        start_plugin("0a1b2c3d", c.host, c.port);
        outcome got = blocking_exchange("GET", "/internal/server_id", nullptr);
        EXPECT_EQ(got.result, -1) << c.name;
        EXPECT_FALSE(got.answer.has_value()) << c.name;
        EXPECT_EQ(got.failure, bx::exchange_failure::unreachable) << c.name;
        stop_plugin();
    }
    // Zero connections shows that the "localhost" and empty-host cases, though given the server's
    // port, never reached it.
    EXPECT_EQ(server_.connections(), 0);
}

// The whole exchange has 6000 ms, however the service spreads its answer
// over the per-call limits: what it cuts off counts as the answer of a
// silent service, so a login answered a byte at a time is refused. An
// answer that arrives whole in time is unaffected. The cases run at once,
// each on its own path, since each lasts its whole time limit.
TEST_F(AuthExchangeTest, WholeExchangeEndsAfterSixSeconds) {
    start_plugin();
    const std::string ok = "HTTP/1.0 200 OK\r\n\r\n{}";
    struct limit_case {
        const char* name;
        const char* path;
        bx_test::auth_reply reply;
        int result;
    };
    // The reply is 21 bytes. One byte every 700 ms takes about 14 s. Parts of 6 bytes make 4 parts
    // with three 2500 ms gaps, 7500 ms. Both run past 6000 ms although no single wait reaches 3000
    // ms. Parts of 8 bytes make 3 parts and 5000 ms, which finishes in time.
    const std::vector<limit_case> cases = {
        {"a byte every 700 ms", "/byte-by-byte", bx_test::trickled(bx_test::raw_reply(ok), 1, 700), -1},
        {"four parts 2500 ms apart", "/four-parts", bx_test::trickled(bx_test::raw_reply(ok), 6, 2500), -1},
        {"three parts 2500 ms apart, 5000 ms in all", "/three-parts",
         bx_test::trickled(bx_test::raw_reply(ok), 8, 2500), 200},
        {"a login answered a byte every 700 ms", "/internal/auth",
         bx_test::trickled(bx_test::raw_reply(ok), 1, 700), 11},
    };
    // Each thread writes only its own slot, and all threads are joined before the slots are read,
    // so no lock is needed.
    std::vector<int> results(cases.size());
    std::vector<bx::exchange_failure> failures(cases.size(), bx::exchange_failure::none);
    std::vector<std::thread> runs;
    for (size_t i = 0; i < cases.size(); ++i) {
        server_.answer(cases[i].path, cases[i].reply);
        runs.emplace_back([&results, &failures, &cases, i] {
            if (std::string(cases[i].path) == "/internal/auth") {
                // A made-up address serves as the client handle; set_client_identity gives it an
                // id and a username for the login check.
                auto* client = reinterpret_cast<mosquitto*>(0x4000);
                bx_test::set_client_identity(client, "trickled", "alice");
                // The login case goes through the broker's password check rather than
                // blocking_exchange. Its expected result is that check's own return code, and no
                // failure kind is recorded for it.
                results[i] = mosquitto_auth_unpwd_check(nullptr, client, "alice", "pw");
            } else {
                const outcome got = blocking_exchange("POST", cases[i].path, "{}");
                results[i] = got.result;
                failures[i] = got.failure;
            }
        });
    }
    for (std::thread& run : runs) run.join();
    for (size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(results[i], cases[i].result) << cases[i].name;
        // What the time limit cut off is a time-out, whatever arrived.
        if (cases[i].result == -1) EXPECT_EQ(failures[i], bx::exchange_failure::timed_out) << cases[i].name;
    }
}

// A connect that the service never answers waits at most 3000 ms, as a
// send or a receive does, and the exchange fails without an answer.
TEST_F(AuthExchangeTest, ConnectThatIsNeverAnsweredEndsTheExchange) {
    // Gives a port whose connect attempts get no reply; a port of 0 means it could not be set up.
    bx_test::unanswered_port unanswered;
    ASSERT_NE(unanswered.port(), 0);
    start_plugin("0a1b2c3d", "127.0.0.1", unanswered.port());
    const auto started = std::chrono::steady_clock::now();
    outcome got = blocking_exchange("GET", "/internal/server_id", nullptr);
    // Measured on steady_clock, so changes to the wall clock cannot affect the bound. 10 s leaves
    // room above the 3000 ms connect limit.
    const auto waited = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(got.result, -1);
    EXPECT_FALSE(got.answer.has_value());
    EXPECT_EQ(got.failure, bx::exchange_failure::unreachable);
    // Left alone, the system would retry the connect for minutes.
    EXPECT_LT(waited, std::chrono::seconds(10));
}

// Every allocation of an exchange failing in turn: no answer when the
// request or the first buffer is missing, else what arrived so far with its
// status; nothing leaked either way.
TEST_F(AuthExchangeTest, EachAllocationFailingInTurn) {
    start_plugin();
    bx_test::auth_reply reply = bx_test::large_reply(100000);
    server_.answer("/internal/server_id", reply);
    long live = bx_test::live_blocks();
    bool completed = false;
    // n runs from 1 until a run finishes with no injected failure, capped at 99 runs; the final
    // check requires that point to be reached within the cap.
    for (long n = 1; !completed && n < 100; ++n) {
        bx::alloc_testing::fail_at(n);
        char* answer = nullptr;
        int result = bx::auth_exchange(bx::g_plugin.options.endpoint, "GET", "/internal/server_id", nullptr, &answer);
        completed = !bx::alloc_testing::failure_injected();
        // Called before the checks and the free, so only the exchange's own allocations are
        // failed.
        bx::alloc_testing::fail_at(0);
        if (answer == nullptr) {
            EXPECT_EQ(result, -1) << "failing allocation " << n;
        } else {
            EXPECT_EQ(result, 200) << "failing allocation " << n;
            size_t kept = strlen(answer);
            // compare(0, kept, answer) requires the kept text to be a prefix of what was sent.
            // Only a run with no failure must hold all 100000 bytes.
            EXPECT_EQ(reply.bytes.compare(0, kept, answer), 0) << "failing allocation " << n;
            if (completed) EXPECT_EQ(kept, reply.bytes.size());
        }
        bx::mem_free(answer);
        // Every run, with or without an answer, must end with the starting number of live blocks.
        EXPECT_EQ(bx_test::live_blocks(), live) << "failing allocation " << n;
    }
    EXPECT_TRUE(completed);
}

// Random bytes from the service, read the way the callers read them; the
// address sanitizer run catches any read past what arrived.
TEST_F(AuthExchangeTest, ArbitraryBytesFromTheService) {
    start_plugin();
    // A fixed seed makes every run draw the same 60 replies.
    std::mt19937 random(20261216);
    // The explicit length keeps the 23 listed characters; a NUL is then appended so that some
    // answers are cut early.
    const std::string alphabet = std::string("HTP/ 0123\"\\:{}\r\n\t,xsd_", 23) + std::string(1, '\0');
    for (int round = 0; round < 60; ++round) {
        // Even rounds begin like a status line, so the status reader meets random digits, signs
        // and spaces. Odd rounds may be empty, which reads like a reply closed without a byte.
        std::string bytes = round % 2 == 0 ? "HTTP/1.0 " : "";
        size_t length = random() % 300;
        for (size_t i = 0; i < length; ++i) bytes += alphabet[random() % alphabet.size()];
        server_.answer("/internal/auth", bx_test::raw_reply(bytes));
        char* answer = nullptr;
        bx::auth_exchange(bx::g_plugin.options.endpoint, "POST", "/internal/auth", "{}", &answer);
        ASSERT_NE(answer, nullptr) << "round " << round;
        // The answer must equal the sent bytes up to the first NUL; a std::string built from c_str
        // stops at the same place.
        EXPECT_EQ(std::string(answer), std::string(bytes.c_str())) << "round " << round;
        for (const char* key : {"features", "topic_id", "server_id", "x", ""}) {
            // Each copy is freed without being checked, the empty key included; only the reading
            // matters here.
            bx::mem_free(bx::json_copy_string(answer, key));
        }
        bx::mem_free(answer);
    }
}

}  // namespace
