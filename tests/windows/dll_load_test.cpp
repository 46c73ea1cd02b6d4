// Loads the built plugin DLL as the broker does (LoadLibraryA, then the
// entry points by name) and drives it only through those entry points. This
// executable exports the broker's two functions, so the DLL finds them in
// its host as it would find the broker's.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <mosquitto.h>

#include "plugin/broker_api.h"
#include "support/auth_fixture.h"
#include "support/fake_broker.h"
#include "support/snapshot_file.h"
#include "tool/json.h"
#include "tool/tool_process.h"

namespace {

// The DLL to load: $BX_PLUGIN when set (the DLL unpacked from the zip), else
// the build's, found from this executable's folder.
std::string plugin_dll_path() {
    // A BX_PLUGIN that is set but empty falls through to the built DLL.
    const char* chosen = std::getenv("BX_PLUGIN");
    if (chosen != nullptr && *chosen != '\0') return chosen;
    char self[MAX_PATH];
    // With a null module handle this gives the path of the running executable.
    DWORD length = GetModuleFileNameA(nullptr, self, MAX_PATH);
    std::string path(self, length);
    // Keeps the folder with its trailing separator; with no separator at all, npos + 1 wraps to 0
    // and the whole name is erased, leaving just the relative DLL path.
    path.erase(path.find_last_of("\\/") + 1);
    return path + BX_PLUGIN_FROM_TEST_DIR;
}

// The seven names the DLL must export, checked one by one below.
const char* const k_entry_points[] = {
    "mosquitto_auth_plugin_version",   "mosquitto_auth_plugin_init",
    "mosquitto_auth_plugin_cleanup",   "mosquitto_auth_security_init",
    "mosquitto_auth_security_cleanup", "mosquitto_auth_unpwd_check",
    "mosquitto_auth_acl_check",
};

// Options as the broker hands them over: records pointing into `pairs`.
std::vector<mosquitto_opt> option_records(std::vector<std::pair<std::string, std::string>>& pairs) {
    std::vector<mosquitto_opt> records;
    // Each record holds raw pointers into the strings in pairs, which is why pairs is taken by
    // non-const reference; pairs must outlive the records and must not be resized while they are
    // in use.
    for (auto& [key, value] : pairs) records.push_back({key.data(), value.data()});
    return records;
}

// The options of a plugin asking the test's auth service on `port`, with a
// snapshot that does not exist.
std::vector<std::pair<std::string, std::string>> service_options(int port) {
    return {{"auth_host", "127.0.0.1"},
            {"auth_port", std::to_string(port)},
            {"server_id", "0a1b2c3d"},
            {"snapshot_path", "C:\\nonexistent\\bx_snapshot.txt"}};
}

class DllLoadTest : public ::testing::Test {
protected:
    // The fake broker is cleared before the DLL loads so identities, addresses and logged lines
    // from an earlier test cannot reach this one; if loading fails the assertion stops the test
    // before its body runs.
    void SetUp() override {
        bx_test::reset_fake_broker();
        module_ = LoadLibraryA(plugin_dll_path().c_str());
        ASSERT_NE(module_, nullptr) << plugin_dll_path() << ": error " << GetLastError();
    }
    void TearDown() override {
        // Frees the module only when SetUp loaded it, then clears the fake broker again.
        if (module_ != nullptr) EXPECT_TRUE(FreeLibrary(module_));
        bx_test::reset_fake_broker();
    }

    // The entry point `name` with the type of its declaration in the broker's header.
    template <typename Function>
    Function* entry(const char* name, Function*) {
        // GetProcAddress returns a generic function pointer; going through void* converts it to
        // the declared type. The second argument only supplies that type and its value is unused.
        // A name that is not exported gives null.
        return reinterpret_cast<Function*>(reinterpret_cast<void*>(GetProcAddress(module_, name)));
    }

    HMODULE module_ = nullptr;
};

TEST_F(DllLoadTest, ExportsTheSevenEntryPoints) {
    for (const char* name : k_entry_points) {
        EXPECT_NE(GetProcAddress(module_, name), nullptr) << name;
    }
}

TEST_F(DllLoadTest, KeepsItsInternalsHidden) {
    // None of these may be exported; GetProcAddress gives null for a name the DLL does not export.
    for (const char* name : {"DllMain", "start_plugin", "login_check", "access_check"}) {
        EXPECT_EQ(GetProcAddress(module_, name), nullptr) << name;
    }
}

TEST_F(DllLoadTest, StartsAndStopsThroughItsEntryPoints) {
    auto version = entry("mosquitto_auth_plugin_version", &mosquitto_auth_plugin_version);
    auto init = entry("mosquitto_auth_plugin_init", &mosquitto_auth_plugin_init);
    auto security_init = entry("mosquitto_auth_security_init", &mosquitto_auth_security_init);
    auto security_cleanup = entry("mosquitto_auth_security_cleanup", &mosquitto_auth_security_cleanup);
    auto cleanup = entry("mosquitto_auth_plugin_cleanup", &mosquitto_auth_plugin_cleanup);
    ASSERT_TRUE(version && init && security_init && security_cleanup && cleanup);

    // The plugin reports auth plugin API version 4.
    EXPECT_EQ(version(), 4);
    // No auth_host or auth_port and a snapshot file that does not exist: init, security init and
    // both cleanups must still return 0.
    std::vector<std::pair<std::string, std::string>> pairs = {
        {"server_id", "0a1b2c3d"}, {"snapshot_path", "C:\\nonexistent\\bx_snapshot.txt"}};
    std::vector<mosquitto_opt> options = option_records(pairs);
    void* user_data = nullptr;
    ASSERT_EQ(init(&user_data, options.data(), static_cast<int>(options.size())), 0);
    // The last argument is the reload flag, false for a first start.
    EXPECT_EQ(security_init(user_data, options.data(), static_cast<int>(options.size()), false), 0);
    EXPECT_EQ(security_cleanup(user_data, options.data(), static_cast<int>(options.size()), false), 0);
    EXPECT_EQ(cleanup(user_data, options.data(), static_cast<int>(options.size())), 0);
}

// One login and access checks through the DLL, against the loopback auth
// service. The address in the request comes from this executable's exported
// mosquitto_client_address, so it shows the DLL found its host's functions.
TEST_F(DllLoadTest, LogsInAndChecksAccessThroughItsEntryPoints) {
    auto init = entry("mosquitto_auth_plugin_init", &mosquitto_auth_plugin_init);
    auto login = entry("mosquitto_auth_unpwd_check", &mosquitto_auth_unpwd_check);
    auto check = entry("mosquitto_auth_acl_check", &mosquitto_auth_acl_check);
    auto cleanup = entry("mosquitto_auth_plugin_cleanup", &mosquitto_auth_plugin_cleanup);
    ASSERT_TRUE(init && login && check && cleanup);

    bx_test::auth_fixture service;
    ASSERT_TRUE(service.start());
    // Every login is answered 200 with publish_sid p1, so the session may write only under
    // inbox/p1.
    service.answer("/internal/auth", bx_test::http_reply(200, R"({"publish_sid":"p1"})"));
    bx_test::set_client_address("10.1.2.3");

    std::vector<std::pair<std::string, std::string>> pairs = service_options(service.port());
    std::vector<mosquitto_opt> options = option_records(pairs);
    void* user_data = nullptr;
    ASSERT_EQ(init(&user_data, options.data(), static_cast<int>(options.size())), 0);

    int client_storage = 0;
    // The client is an opaque pointer; only its address is used, as the key the fake broker
    // attaches the client id and user name to.
    auto* client = reinterpret_cast<mosquitto*>(&client_storage);
    bx_test::set_client_identity(client, "dll-client", "alice");
    EXPECT_EQ(login(user_data, client, "alice", "secret"), 0);
    // The address in the body is the one set above, so the DLL read it through this executable's
    // mosquitto_client_address.
    EXPECT_EQ(service.last_request().body,
              R"({"username":"alice","password":"secret","address":"10.1.2.3"})");

    struct access_case {
        int access;
        const char* topic;
        int expected;
    };
    // 12 is the denial code (MOSQ_ERR_ACL_DENIED in mosquitto.h): writing under another sid and
    // reading its own inbox are both refused, while writing under inbox/p1 is allowed.
    const access_case cases[] = {
        {MOSQ_ACL_WRITE, "inbox/p1/x", 0},
        {MOSQ_ACL_WRITE, "inbox/p2/x", 12},
        {MOSQ_ACL_READ, "inbox/p1/x", 12},
    };
    for (const auto& c : cases) {
        mosquitto_acl_msg message{};
        message.topic = c.topic;
        EXPECT_EQ(check(user_data, c.access, client, &message), c.expected)
            << "access " << c.access << " to " << c.topic;
    }

    EXPECT_EQ(cleanup(user_data, options.data(), static_cast<int>(options.size())), 0);
    service.stop();
}

// The DLL and bx-auth.exe decide alike: the same users and requests go to
// the loaded DLL (logins answered by the loopback service) and to the tool
// (the same answers as login answers), a short table over every client kind.
TEST_F(DllLoadTest, DecidesAsBxAuthDoes) {
    auto init = entry("mosquitto_auth_plugin_init", &mosquitto_auth_plugin_init);
    auto login = entry("mosquitto_auth_unpwd_check", &mosquitto_auth_unpwd_check);
    auto check = entry("mosquitto_auth_acl_check", &mosquitto_auth_acl_check);
    auto cleanup = entry("mosquitto_auth_plugin_cleanup", &mosquitto_auth_plugin_cleanup);
    ASSERT_TRUE(init && login && check && cleanup);

    // Each user and the JSON the auth service returns for its login; the same JSON goes to the
    // tool as login_answer.
    const std::vector<std::pair<std::string, std::string>> users = {
        {"alice", R"({"features":"feed.private","topic_id":"alice-01"})"},
        {"ops", R"({"features":"*","topic_id":"ops-01"})"},
        {"plugin_key_monitor", "{}"},
        {"relay1", R"({"scope_sid":"s1"})"},
        {"device1", R"({"publish_sid":"p1"})"},
    };
    bx_test::auth_fixture service;
    ASSERT_TRUE(service.start());
    // Answers 200 with the user's JSON when the request is to /internal/auth and its username
    // matches a listed user; anything else gets 401.
    service.on_request([&users](const bx_test::auth_request& asked) {
        for (const auto& [name, answer] : users) {
            if (asked.path == "/internal/auth" && bx_test::string_member(asked.body, "username") == name) {
                return bx_test::http_reply(200, answer);
            }
        }
        return bx_test::http_reply(401);
    });
    const std::string snapshot = bx_test::scratch_path("dll_sameness.txt");
    ASSERT_TRUE(bx_test::write_snapshot(snapshot,
                                        "F alice logs.public.* states.line1.*\nX alice logs.public.internal\nF ops *\n"
                                        "F relay1 relay.s1.logs.private.*\nF plugin_key_monitor logs.public.*\n"
                                        "S plugin_key_monitor brixalert/+/heartbeat brixalert/+/logs/public/#\n"
                                        "R 1 brixview/+/feed/news/+ feed.news.{1} public\n",
                                        1700000000));
    std::vector<std::pair<std::string, std::string>> pairs = {{"auth_host", "127.0.0.1"},
                                                              {"auth_port", std::to_string(service.port())},
                                                              {"server_id", "0a1b2c3d"},
                                                              {"snapshot_path", snapshot},
                                                              {"protected_prefix", "brixview/feed/internal"}};
    std::vector<mosquitto_opt> options = option_records(pairs);
    void* user_data = nullptr;
    ASSERT_EQ(init(&user_data, options.data(), static_cast<int>(options.size())), 0);
    // Distinct addresses for the clients: indexes 0 to 4 log in as the five users, and index 5 is
    // used in the checks without ever having logged in.
    static char handles[8];
    for (size_t i = 0; i < users.size(); ++i) {
        auto* client = reinterpret_cast<mosquitto*>(&handles[i]);
        bx_test::set_client_identity(client, ("client-" + users[i].first).c_str(), users[i].first.c_str());
        // Every listed user must be accepted, or refused logins would be mixed into the comparison
        // below.
        ASSERT_EQ(login(user_data, client, users[i].first.c_str(), "pw"), 0) << users[i].first;
    }
    const char* topics[] = {"brixalert/0a1b2c3d/logs/public/x", "brixalert/0a1b2c3d/logs/public/internal",
                            "brixalert/s1/logs/private/x", "brixalert/+/heartbeat", "brixview/0a1b2c3d/states/line1/t",
                            "brixview/0a1b2c3d/feed/news/a", "brixview/0a1b2c3d/feed/internal/x",
                            "brixview/0a1b2c3d/feed/private/x", "brixalert/0a1b2c3d/actions/alice-01/response",
                            "brixalert/0a1b2c3e/logs/public/x", "inbox/p1/x", "brixview/0a1b2c3d/status"};
    const char* words[] = {"read", "write", "subscribe"};
    std::vector<bool> dll;
    std::string requests;
    for (const char* topic : topics) {
        for (int kind = 0; kind < 3; ++kind) {
            // u runs one past the last user, so each topic and access kind is also checked for the
            // client that never logged in; 12 topics, 3 kinds and 6 clients give 216 checks.
            for (size_t u = 0; u <= users.size(); ++u) {
                mosquitto_acl_msg message{};
                message.topic = topic;
                // 1 << kind gives 1, 2 and 4, the read, write and subscribe access values of
                // mosquitto.h, in the same order as words.
                dll.push_back(check(user_data, 1 << kind, reinterpret_cast<mosquitto*>(&handles[u]), &message) == 0);
                std::string line = "{";
                // The client with no login gets no user or login_answer in its request line.
                if (u < users.size()) line += "\"user\":\"" + users[u].first + "\",\"login_answer\":" + users[u].second + ",";
                requests += line + "\"access\":\"" + words[kind] + "\",\"topic\":\"" + topic + "\"}\n";
            }
        }
    }
    EXPECT_EQ(cleanup(user_data, options.data(), static_cast<int>(options.size())), 0);
    service.stop();

    // The tool gets the same snapshot, server id and protected prefix as the DLL's options, and a
    // requests file with one JSON line per check, in the same order as the DLL's results.
    tool_test::tool_run run = tool_test::run_tool({"explain", "--snapshot", snapshot, "--server-id", "0a1b2c3d",
                                                   "--protected-prefix", "brixview/feed/internal", "--requests",
                                                   tool_test::write_file("dll_sameness.jsonl", requests)});
    std::vector<std::string> lines;
    // Collects each newline-ended line of output; text after the last newline is not counted.
    for (size_t start = 0, end = run.output.find('\n'); end != std::string::npos;
         start = end + 1, end = run.output.find('\n', start)) {
        lines.push_back(run.output.substr(start, end - start));
    }
    // On a count mismatch, the first 300 characters of the output are shown.
    ASSERT_EQ(lines.size(), dll.size()) << run.output.substr(0, 300);
    for (size_t i = 0; i < dll.size(); ++i) {
        bx_tool::json_value value;
        std::string error;
        ASSERT_TRUE(bx_tool::parse_json(lines[i], value, error)) << error;
        // The first member of each answer line is compared with "allowed"; request numbers in the
        // message count from 1.
        EXPECT_EQ(value.values[0].text == "allowed", dll[i]) << "request " << i + 1 << ": " << lines[i];
    }
}

// The log through the DLL: it finds this executable's exported
// mosquitto_log_printf as it finds the broker's, and writes a refused login
// and a denied check there, each escaped, at the broker's NOTICE level.
TEST_F(DllLoadTest, LogsRefusalsThroughItsHostsLogFunction) {
    auto init = entry("mosquitto_auth_plugin_init", &mosquitto_auth_plugin_init);
    auto login = entry("mosquitto_auth_unpwd_check", &mosquitto_auth_unpwd_check);
    auto check = entry("mosquitto_auth_acl_check", &mosquitto_auth_acl_check);
    auto cleanup = entry("mosquitto_auth_plugin_cleanup", &mosquitto_auth_plugin_cleanup);
    ASSERT_TRUE(init && login && check && cleanup);

    bx_test::auth_fixture service;
    ASSERT_TRUE(service.start());
    // Every login is refused with 401, so the client has no session when it then asks to write.
    service.answer("/internal/auth", bx_test::http_reply(401));
    std::vector<std::pair<std::string, std::string>> pairs = service_options(service.port());
    // log=refusals turns on the lines checked below.
    pairs.emplace_back("log", "refusals");
    std::vector<mosquitto_opt> options = option_records(pairs);
    void* user_data = nullptr;
    ASSERT_EQ(init(&user_data, options.data(), static_cast<int>(options.size())), 0);

    int client_storage = 0;
    auto* client = reinterpret_cast<mosquitto*>(&client_storage);
    // The client id holds a newline, which must come out escaped as \x0a in the log.
    bx_test::set_client_identity(client, "dll\nclient", "mallory");
    // 11 is MOSQ_ERR_AUTH in mosquitto.h, the refused login.
    EXPECT_EQ(login(user_data, client, "mallory", "not-logged"), 11);
    mosquitto_acl_msg message{};
    message.topic = "inbox/p1/x";
    EXPECT_EQ(check(user_data, MOSQ_ACL_WRITE, client, &message), 12);
    EXPECT_EQ(cleanup(user_data, options.data(), static_cast<int>(options.size())), 0);
    service.stop();

    const std::vector<bx_test::logged_line> lines = bx_test::logged_lines();
    // Exactly two lines: only the refused login and the denied check are written.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].level, MOSQ_LOG_NOTICE);
    EXPECT_EQ(lines[0].text, "bx_auth: login refused: user \"mallory\", client \"dll\\x0aclient\", "
                             "address \"127.0.0.1\": the auth service answered 401");
    EXPECT_EQ(lines[1].text, "bx_auth: access denied: write by client \"dll\\x0aclient\", user \"mallory\": "
                             "client: no session; guard: inbox topics belong to publish-sid sessions; "
                             "topic \"inbox/p1/x\"");
}

}  // namespace
