// The loopback auth service the other suites rely on: it records requests,
// answers by path or by handler, and carries out each kind of scripted reply.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/tcp.h"
#include "support/auth_fixture.h"

namespace {

// A bare client: sends `request` and reads until the server closes.
std::string talk(int port, const std::string& request, bool* connected = nullptr) {
    // Paired with net_cleanup at the end on every path, so each call stands alone and can run on
    // its own thread.
    bx::net_startup();
    std::string received;
    bx::socket_handle s = bx::tcp_open();
    // The connect is tried only when the socket opened, and it may take up to 10000 ms.
    bool ok = s != bx::invalid_socket_handle && bx::tcp_connect_ipv4(s, "127.0.0.1", port, 10000);
    // Reports whether the connect succeeded, for the test that expects a refusal.
    if (connected != nullptr) *connected = ok;
    if (ok) {
        // The 10000 ms send and receive limit keeps a silent server from holding a test forever. A
        // receive that fails or times out ends the loop just as a close does.
        bx::tcp_set_timeouts(s, 10000);
        bx::tcp_send(s, request.data(), request.size());
        char chunk[65536];
        long got;
        while ((got = bx::tcp_recv(s, chunk, sizeof chunk)) > 0) received.append(chunk, got);
    }
    if (s != bx::invalid_socket_handle) bx::tcp_close(s);
    bx::net_cleanup();
    return received;
}

// A minimal request: Content-Length taken from the body's size, and no Host header, which the
// fixture still accepts.
std::string post(const std::string& path, const std::string& body) {
    return "POST " + path + " HTTP/1.0\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
}

// An answered path returns http_reply's bytes, with Content-Type, a Content-Length of 16 for the
// body and Connection: close; an unknown path gets 404. Each request is recorded with its method,
// path, body and raw bytes and counted per path, and each accepted connection is counted too.
TEST(AuthFixture, RecordsRequestsAndAnswersByPath) {
    bx_test::auth_fixture server;
    ASSERT_TRUE(server.start());
    ASSERT_GT(server.port(), 0);
    server.answer("/internal/auth", bx_test::http_reply(200, R"({"features":"a"})"));

    std::string reply = talk(server.port(), post("/internal/auth", R"({"username":"u"})"));
    EXPECT_EQ(reply, "HTTP/1.0 200 OK\r\nContent-Type: application/json\r\nContent-Length: 16"
                     "\r\nConnection: close\r\n\r\n{\"features\":\"a\"}");
    // 22 characters is the length of the 404 status line.
    EXPECT_EQ(talk(server.port(), "GET /elsewhere HTTP/1.0\r\n\r\n").substr(0, 22),
              "HTTP/1.0 404 Not Found");

    std::vector<bx_test::auth_request> seen = server.requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].path, "/internal/auth");
    EXPECT_EQ(seen[0].body, R"({"username":"u"})");
    EXPECT_EQ(seen[0].raw, post("/internal/auth", R"({"username":"u"})"));
    EXPECT_EQ(seen[1].method, "GET");
    EXPECT_EQ(server.count("/internal/auth"), 1);
    EXPECT_EQ(server.count("/elsewhere"), 1);
    EXPECT_EQ(server.count("/internal/server_id"), 0);
    EXPECT_EQ(server.connections(), 2);
    server.clear_requests();
    EXPECT_TRUE(server.requests().empty());
}

// A handler, once set, answers instead of the path's reply. on_request(nullptr) removes it, and
// the 500 set for the path applies again.
TEST(AuthFixture, HandlerAnswersFromTheRequest) {
    bx_test::auth_fixture server;
    ASSERT_TRUE(server.start());
    server.answer("/internal/auth", bx_test::http_reply(500));
    server.on_request([](const bx_test::auth_request& r) {
        return r.body.find("alice") != std::string::npos ? bx_test::http_reply(200)
                                                          : bx_test::http_reply(401);
    });
    EXPECT_EQ(talk(server.port(), post("/internal/auth", "alice")).substr(0, 12), "HTTP/1.0 200");
    EXPECT_EQ(talk(server.port(), post("/internal/auth", "bob")).substr(0, 12), "HTTP/1.0 401");
    server.on_request(nullptr);
    EXPECT_EQ(talk(server.port(), post("/internal/auth", "alice")).substr(0, 12), "HTTP/1.0 500");
}

// Each reply kind must reach the client byte for byte: a close or a 200 ms silence gives nothing,
// a trickled reply arrives whole, and 3 MiB passes intact.
TEST(AuthFixture, ScriptedReplyKinds) {
    struct reply_case {
        const char* name;
        bx_test::auth_reply reply;
        std::string expected;
    };
    std::string big(3 * 1024 * 1024, 'y');
    std::vector<reply_case> cases = {
        {"raw bytes", bx_test::raw_reply("not http"), "not http"},
        {"close without a byte", bx_test::close_reply(), ""},
        {"silence then close", bx_test::silent_reply(200), ""},
        {"trickled", bx_test::trickled(bx_test::raw_reply("HTTP/1.0 200 OK\r\n\r\n{}"), 3, 5),
         "HTTP/1.0 200 OK\r\n\r\n{}"},
        {"large", bx_test::raw_reply(big), big},
    };
    bx_test::auth_fixture server;
    ASSERT_TRUE(server.start());
    for (const reply_case& c : cases) {
        server.answer("/p", c.reply);
        std::string got = talk(server.port(), "GET /p HTTP/1.0\r\n\r\n");
        // Sizes are compared on their own and the bytes through EXPECT_TRUE, so a mismatch on the
        // 3 MiB case does not print both strings.
        EXPECT_EQ(got.size(), c.expected.size()) << c.name;
        EXPECT_TRUE(got == c.expected) << c.name;
    }
    // large_reply is built to the exact size asked for and begins with a 200 status line.
    bx_test::auth_reply large = bx_test::large_reply(10 * 1024 * 1024);
    EXPECT_EQ(large.bytes.size(), 10u * 1024 * 1024);
    EXPECT_EQ(large.bytes.substr(0, 16), "HTTP/1.0 200 OK\r");
}

// Eight clients at once must each get a 200, and every one of their requests must be counted.
TEST(AuthFixture, ConcurrentClientsAreAllServed) {
    bx_test::auth_fixture server;
    ASSERT_TRUE(server.start());
    server.answer("/p", bx_test::http_reply(200, "{}"));
    std::vector<std::thread> clients;
    std::vector<std::string> replies(8);
    for (size_t i = 0; i < replies.size(); ++i) {
        // Captured by reference; each thread writes only its own slot, and all are joined before
        // the replies are read.
        clients.emplace_back([&, i] { replies[i] = talk(server.port(), "GET /p HTTP/1.0\r\n\r\n"); });
    }
    for (std::thread& t : clients) t.join();
    for (const std::string& r : replies) EXPECT_EQ(r.substr(0, 12), "HTTP/1.0 200");
    EXPECT_EQ(server.count("/p"), 8);
}

TEST(AuthFixture, StopCutsAPendingSilenceShortAndRestartWorks) {
    bx_test::auth_fixture server;
    ASSERT_TRUE(server.start());
    server.answer("/p", bx_test::silent_reply(60000));
    // The loop below waits until the request is recorded, so stop runs while the 60 s silence is
    // still pending.
    std::thread client([&] { talk(server.port(), "GET /p HTTP/1.0\r\n\r\n"); });
    while (server.count("/p") == 0) std::this_thread::yield();
    server.stop();  // must not wait out the minute
    client.join();
    // A stopped server reports port 0, and start can be called again to listen afresh.
    EXPECT_EQ(server.port(), 0);
    ASSERT_TRUE(server.start());
    server.answer("/p", bx_test::http_reply(200));
    EXPECT_EQ(talk(server.port(), "GET /p HTTP/1.0\r\n\r\n").substr(0, 12), "HTTP/1.0 200");
}

TEST(AuthFixture, UnusedPortRefusesConnections) {
    int port = bx_test::unused_port();
    ASSERT_GT(port, 0);
    // Starts as true, so the check sees talk set it to false when the connect is refused.
    bool connected = true;
    talk(port, "GET / HTTP/1.0\r\n\r\n", &connected);
    EXPECT_FALSE(connected);
}

}  // namespace
