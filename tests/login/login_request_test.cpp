// What a login sends: nothing at all for missing credentials, otherwise one
// POST to /internal/auth with a compact, correctly escaped JSON body.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "login_test_base.h"

namespace {

using login_test::client_handle;
using login_test::login;
using login_test::session_of;

// Adds nothing of its own; the loopback service in server_, start_plugin and accept_with all come
// through login_test_base.
class LoginRequestTest : public login_test::login_test_base {};

TEST_F(LoginRequestTest, MissingCredentialsAreRefusedWithoutARequest) {
    // An accepted login first gives handle 1 a session, and the request log is then emptied, so
    // each refusal below can be shown to leave that session in place and to reach no service.
    start_plugin();
    accept_with(R"({"features":"a"})");
    ASSERT_EQ(login(client_handle(1), "alice", "pw"), 0);
    server_.clear_requests();

    // 256 bytes, one more than the 255 that a session is shown elsewhere to store whole.
    const std::string too_long(256, 'u');
    struct refusal_case {
        const char* name;
        const char* username;
        const char* password;
    };
    std::vector<refusal_case> cases = {
        {"null username", nullptr, "pw"},
        {"null password", "alice", nullptr},
        {"both null", nullptr, nullptr},
        {"empty username", "", "pw"},
        {"username longer than a session holds", too_long.c_str(), "pw"},
    };
    for (const refusal_case& c : cases) {
        // 11 is the refusal code; a connection count of 0 shows the refusal came before any
        // contact with the service.
        EXPECT_EQ(login(client_handle(1), c.username, c.password), 11) << c.name;
        EXPECT_EQ(server_.connections(), 0) << c.name;
        // Unlike a refusal by the service, which drops the client's session, these early refusals
        // leave the earlier session untouched.
        EXPECT_TRUE(session_of(client_handle(1)).has_value()) << c.name << ": nothing else is done";
    }
}

// A session keeps the client id the broker gave its login, to tell its
// client from a later one on the same handle. A login for which the broker
// reports no client id could never be told apart: refused before the
// service is asked, the earlier session left as it is.
TEST_F(LoginRequestTest, LoginWithoutAClientIdIsRefusedWithoutARequest) {
    start_plugin();
    accept_with(R"({"features":"a"})");
    ASSERT_EQ(login(client_handle(1), "alice", "pw"), 0);
    server_.clear_requests();
    // The broker now reports no client id for handle 1, with the username unchanged; the entry
    // point is then called directly rather than through login.
    bx_test::set_client_identity(client_handle(1), nullptr, "alice");
    EXPECT_EQ(mosquitto_auth_unpwd_check(nullptr, client_handle(1), "alice", "pw"), 11);
    EXPECT_EQ(server_.connections(), 0);
    // With the client id back, the same call is accepted and makes exactly one connection, so the
    // earlier refusal came from the missing id alone.
    bx_test::set_client_identity(client_handle(1), "client-1", "alice");
    EXPECT_EQ(mosquitto_auth_unpwd_check(nullptr, client_handle(1), "alice", "pw"), 0);
    EXPECT_EQ(server_.connections(), 1);
}

TEST_F(LoginRequestTest, BodyBytesAndEscaping) {
    start_plugin();
    accept_with("{}");
    // The broker's address function is kept so the absent case can remove it and the end of the
    // test can put it back.
    const bx::client_address_function broker_address = bx::g_plugin.client_address_fn;
    ASSERT_NE(broker_address, nullptr);

    enum class address_source { broker, broker_null, absent };
    struct body_case {
        const char* name;
        std::string username;
        std::string password;
        address_source source;
        const char* address;
        std::string body;
    };
    std::vector<body_case> cases = {
        {"plain login", "alice", "secret", address_source::broker, "192.0.2.7",
         R"({"username":"alice","password":"secret","address":"192.0.2.7"})"},
        {"empty password is sent", "alice", "", address_source::broker, "192.0.2.7",
         R"({"username":"alice","password":"","address":"192.0.2.7"})"},
        {"quote, backslash, line feed and 0x01", "a\"b\\c\nd\x01", "p\"\\\n\x01q",
         address_source::broker, "10.0.0.1",
         R"({"username":"a\"b\\c\nd\u0001","password":"p\"\\\n\u0001q","address":"10.0.0.1"})"},
        {"every short escape", "\b\f\n\r\t", "x", address_source::broker, "",
         R"({"username":"\b\f\n\r\t","password":"x","address":""})"},
        {"other control bytes", "\x02\x1f\x0b", "\x7f", address_source::broker, "",
         "{\"username\":\"\\u0002\\u001f\\u000b\",\"password\":\"\x7f\",\"address\":\"\"}"},
        {"bytes above 0x7f unchanged", "J\xc3\xbcrgen", "\xff", address_source::broker, "",
         "{\"username\":\"J\xc3\xbcrgen\",\"password\":\"\xff\",\"address\":\"\"}"},
        {"JSON-looking username stays one value", R"(x","admin":"1)", "p", address_source::broker,
         "", R"({"username":"x\",\"admin\":\"1","password":"p","address":""})"},
        {"address with a double quote", "u", "p", address_source::broker, "10.0\".0.1",
         R"({"username":"u","password":"p","address":""})"},
        {"address with a backslash", "u", "p", address_source::broker, "10.0\\.0.1",
         R"({"username":"u","password":"p","address":""})"},
        {"address with other bytes is escaped", "u", "p", address_source::broker, "::1\n",
         R"({"username":"u","password":"p","address":"::1\n"})"},
        {"IPv6 address unchanged", "u", "p", address_source::broker, "2001:db8::1",
         R"({"username":"u","password":"p","address":"2001:db8::1"})"},
        {"broker gives null", "u", "p", address_source::broker_null, nullptr,
         R"({"username":"u","password":"p","address":""})"},
        {"no broker function", "u", "p", address_source::absent, nullptr,
         R"({"username":"u","password":"p","address":""})"},
    };
    for (const body_case& c : cases) {
        // Each case sets both the function and the address it returns, since g_plugin and the fake
        // broker keep them across iterations.
        bx::g_plugin.client_address_fn = c.source == address_source::absent ? nullptr : broker_address;
        bx_test::set_client_address(c.source == address_source::broker ? c.address : nullptr);
        server_.clear_requests();
        EXPECT_EQ(login(client_handle(2), c.username.c_str(), c.password.c_str()), 0) << c.name;
        ASSERT_EQ(server_.requests().size(), 1u) << c.name;
        bx_test::auth_request request = server_.last_request();
        EXPECT_EQ(request.method, "POST") << c.name;
        EXPECT_EQ(request.path, "/internal/auth") << c.name;
        EXPECT_EQ(request.body, c.body) << c.name;
        // The header must give the body's byte count exactly, framed by CRLF on both sides; for
        // the plain login the body is 62 bytes.
        EXPECT_NE(request.raw.find("\r\nContent-Length: " + std::to_string(c.body.size()) + "\r\n"),
                  std::string::npos)
            << c.name;
    }
    // g_plugin is global, so the saved function is restored for the tests that follow.
    bx::g_plugin.client_address_fn = broker_address;
}

}  // namespace
