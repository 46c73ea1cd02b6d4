// The development auth service (tools/dev_auth_service.py): users stored
// only as salted hashes, the answers the plugin expects, no password in its
// output; and the example setup (examples/) driven through the real broker
// and the plugin: one publish delivered, one refused, a revocation that
// disconnects the subscriber.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "e2e/plugin_world.h"
#include "support/broker_process.h"
#include "support/child_process.h"
#include "support/mqtt_client.h"

namespace {

using namespace std::chrono_literals;
using bx_test::child_process;
using bx_test::mqtt_client;

// Both paths are rooted at BX_SOURCE_DIR, so the tests find the tool and the examples wherever the
// build runs; the example files are only read and copied into a temporary folder, never changed in
// place.
const std::string tool = std::string(BX_SOURCE_DIR) + "/tools/dev_auth_service.py";
const std::string examples = std::string(BX_SOURCE_DIR) + "/examples";

std::string python() { return bx_test::find_executable("python3", "/usr/bin/python3"); }

// A file that can't be opened gives an empty string, so a missing output shows up as a failed
// search for an expected fragment.
std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The temporary stream is flushed and closed at the end of this statement, so the file is complete
// before the next line hands it to the tool or the service.
void write_file(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::trunc) << text; }

// One HTTP exchange on its own connection; everything the service sent
// until it closed the connection.
std::string http_exchange(int port, const std::string& request) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Each recv waits at most 10 seconds, so a service that never closes the connection can't hang
    // the test.
    timeval limit{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::string answer;
    // The answer is read only if the connection is made and the whole request goes out in one
    // send; otherwise the empty string comes back and fails every status-line check. The loop
    // stops when recv returns 0 (the service closed), an error or the time-out.
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        send(fd, request.data(), request.size(), 0) == static_cast<ssize_t>(request.size())) {
        char buffer[4096];
        ssize_t got;
        while ((got = recv(fd, buffer, sizeof buffer, 0)) > 0) answer.append(buffer, static_cast<size_t>(got));
    }
    close(fd);
    return answer;
}

std::string login_request(const std::string& username, const std::string& password) {
    // The values are pasted in as written, so they must not need JSON escaping; Content-Length is
    // the byte count of this body.
    const std::string body =
        R"({"username":")" + username + R"(","password":")" + password + R"(","address":"127.0.0.1"})";
    return "POST /internal/auth HTTP/1.0\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
           "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

// A temporary folder removed with its content at the end of the test.
struct temp_folder {
    temp_folder() {
        // mkdtemp replaces the six X's in place, hence a mutable string; on failure path stays
        // empty, which each test checks before using it.
        std::string pattern = "/tmp/bx_devsvc_XXXXXX";
        if (mkdtemp(pattern.data()) != nullptr) path = pattern;
    }
    ~temp_folder() {
        // remove_all is called with an error_code so a failed cleanup can't throw from the
        // destructor; an empty path skips the removal.
        std::error_code ignored;
        if (!path.empty()) std::filesystem::remove_all(path, ignored);
    }
    std::string path;
};

// Runs the tool to its end; returns its exit code (-1: did not end in time).
int run_tool(const std::vector<std::string>& args, const std::string& output, const std::string& input = "") {
    // The command is python3, the tool, then the caller's arguments; input names a file given to
    // the tool as its standard input.
    std::vector<std::string> argv = {python(), tool};
    argv.insert(argv.end(), args.begin(), args.end());
    return bx_test::run_to_end(argv, output, 30s, input);
}

// Starts `serve` for the users file on a free port and waits until it listens.
bool start_service(child_process& service, const std::string& users, const std::string& output, int* port) {
    *port = bx_test::free_loopback_port();
    if (!service.start({python(), tool, "serve", "--users", users, "--port", std::to_string(*port)}, output)) {
        return false;
    }
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
        // A service that has already ended, for example on a bad users file, ends the wait at once
        // instead of after 30 seconds; otherwise the port is probed every 20 ms.
        if (service.has_exited()) return false;
        if (bx_test::loopback_port_accepts(*port)) return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

TEST(DevAuthService, StoresHashesAnswersThePluginAndNeverShowsPasswords) {
    temp_folder folder;
    ASSERT_FALSE(folder.path.empty());
    const std::string users = folder.path + "/users.json";
    const std::string password = "Correct-Horse-7";
    // The trailing newline is part of what --password-stdin reads.
    write_file(folder.path + "/password.txt", password + "\n");
    // The identity set here, 0a1b2c3d, is what the server identity case below expects back.
    ASSERT_EQ(run_tool({"set-server-id", "--users", users, "0a1b2c3d"}, folder.path + "/id.out"), 0);
    ASSERT_EQ(run_tool({"set-user", "--users", users, "alice", "--features", "feed.private *", "--topic-id", "t-1",
                        "--scope-sid", "s1", "--password-stdin"},
                       folder.path + "/set.out", folder.path + "/password.txt"),
              0)
        << read_file(folder.path + "/set.out");
    const std::string stored = read_file(users);
    // The stored file must not hold the password itself, only a hash whose text starts with
    // scrypt$.
    EXPECT_EQ(stored.find(password), std::string::npos) << "password stored in the clear";
    EXPECT_NE(stored.find("scrypt$"), std::string::npos) << stored;
    // The refused call must leave the identity 0a1b2c3d in place, which the later GET
    // /internal/server_id case confirms.
    EXPECT_EQ(run_tool({"set-server-id", "--users", users, "0A1B2C3D"}, folder.path + "/bad.out"), 1)
        << "an identity that is not 8 lowercase hex digits is refused";

    child_process service;
    int port = 0;
    const std::string output = folder.path + "/service.out";
    ASSERT_TRUE(start_service(service, users, output, &port)) << read_file(output);

    struct exchange_case {
        const char* name;
        std::string request;
        const char* status_line;
        std::vector<std::string> body_parts;
    };
    // Each case uses its own connection; the status line must be a prefix of the answer, and each
    // body part must appear somewhere in it.
    const exchange_case cases[] = {
        {"right password", login_request("alice", password), "HTTP/1.0 200 ",
         {R"("features": "feed.private *")", R"("topic_id": "t-1")", R"("scope_sid": "s1")"}},
        {"wrong password", login_request("alice", "Correct-Horse-8"), "HTTP/1.0 401 ", {}},
        {"unknown user", login_request("bob", password), "HTTP/1.0 401 ", {}},
        {"not JSON", "POST /internal/auth HTTP/1.0\r\nContent-Length: 3\r\n\r\nabc", "HTTP/1.0 400 ", {}},
        {"server identity", "GET /internal/server_id HTTP/1.0\r\n\r\n", "HTTP/1.0 200 ",
         {R"({"server_id": "0a1b2c3d"})"}},
        {"other path", "GET /internal/other HTTP/1.0\r\n\r\n", "HTTP/1.0 404 ", {}},
    };
    for (const auto& c : cases) {
        const std::string answer = http_exchange(port, c.request);
        EXPECT_EQ(answer.rfind(c.status_line, 0), 0u) << c.name << ": " << answer;
        for (const auto& part : c.body_parts) EXPECT_NE(answer.find(part), std::string::npos) << c.name << ": " << answer;
        // No answer, the successful one included, may carry the scrypt prefix of the stored hash.
        EXPECT_EQ(answer.find("scrypt"), std::string::npos) << c.name << ": the hash leaked";
    }
    // The service is stopped before its log is read.
    service.stop();
    const std::string log = read_file(output);
    EXPECT_NE(log.find("'alice'"), std::string::npos) << "logins are logged: " << log;
    // Correct-Horse covers both passwords tried, the right -7 and the wrong -8.
    EXPECT_EQ(log.find("Correct-Horse"), std::string::npos) << "a password reached the log: " << log;
}

// A new users file gets a random server identity, which set-user prints
// and the service answers; a file without one is not served. A password
// piped in is read once, and every bad input ends in one line and a
// non-zero exit.
TEST(DevAuthService, NewFileGetsAnIdentityAndBadInputEndsInOneLine) {
    temp_folder folder;
    ASSERT_FALSE(folder.path.empty());
    const std::string users = folder.path + "/users.json";
    write_file(folder.path + "/piped.txt", "Piped-Secret-1\n");
    // Here there is no --password-stdin, yet the password still comes from the piped file; the
    // users file doesn't exist yet, so this call also creates it.
    ASSERT_EQ(run_tool({"set-user", "--users", users, "alice"}, folder.path + "/set.out", folder.path + "/piped.txt"),
              0)
        << read_file(folder.path + "/set.out");
    std::smatch found;
    const std::string printed = read_file(folder.path + "/set.out");
    // set-user must print server_id, a space, eight lowercase hex digits and a newline; found[1]
    // holds the digits.
    ASSERT_TRUE(std::regex_search(printed, found, std::regex("server_id ([0-9a-f]{8})\n"))) << printed;
    const std::string identity = found[1];
    // The printed identity must be the one written to the users file.
    EXPECT_NE(read_file(users).find("\"server_id\": \"" + identity + "\""), std::string::npos) << read_file(users);

    child_process service;
    int port = 0;
    ASSERT_TRUE(start_service(service, users, folder.path + "/service.out", &port))
        << read_file(folder.path + "/service.out");
    EXPECT_NE(http_exchange(port, "GET /internal/server_id HTTP/1.0\r\n\r\n").find("\"" + identity + "\""),
              std::string::npos);
    // The login succeeds with the piped text without its newline, so the stored hash is of
    // Piped-Secret-1.
    EXPECT_EQ(http_exchange(port, login_request("alice", "Piped-Secret-1")).rfind("HTTP/1.0 200 ", 0), 0u)
        << "the piped password was stored, read once";
    service.stop();

    // The inputs cover an empty stdin, a stdin with only a newline, a users file whose server_id
    // is empty and a users file cut off mid-JSON.
    write_file(folder.path + "/empty.txt", "");
    write_file(folder.path + "/blank.txt", "\n");
    write_file(folder.path + "/no_id.json", R"({"server_id": "", "users": {}})");
    write_file(folder.path + "/broken.json", "{\"users\": ");
    struct bad_case {
        const char* name;
        std::vector<std::string> args;
        std::string input;
    };
    const bad_case cases[] = {
        {"nothing piped in", {"set-user", "--users", users, "bob"}, folder.path + "/empty.txt"},
        {"an empty line piped in", {"set-user", "--users", users, "bob"}, folder.path + "/blank.txt"},
        {"a users file that is not JSON", {"set-user", "--users", folder.path + "/broken.json", "bob"},
         folder.path + "/piped.txt"},
        {"serving a file without an identity", {"serve", "--users", folder.path + "/no_id.json", "--port", "1"}, ""},
        {"serving a file that does not exist", {"serve", "--users", folder.path + "/none.json", "--port", "1"}, ""},
    };
    for (const bad_case& c : cases) {
        const std::string output = folder.path + "/bad.out";
        // Each bad input must end with exit code 1, exactly one line of output and no Python
        // traceback.
        EXPECT_EQ(run_tool(c.args, output, c.input), 1) << c.name;
        const std::string text = read_file(output);
        EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << c.name << ": " << text;
        EXPECT_EQ(text.find("Traceback"), std::string::npos) << c.name << ": " << text;
    }
    // None of the refused set-user calls may have added bob to the users file.
    EXPECT_EQ(read_file(users).find("\"bob\""), std::string::npos);
}

// Connect a loopback client that sends nothing; -1 on failure.
int idle_connection(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // On failure the socket is closed here; on success the caller owns the descriptor and closes
    // it.
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Whether the service closes the connection within `limit`.
bool closed_by_peer(int fd, std::chrono::milliseconds limit) {
    // The limit is split into seconds and microseconds; 5 s gives {5, 0}, 1500 ms would give {1,
    // 500000}.
    timeval wait{static_cast<time_t>(limit.count() / 1000), static_cast<suseconds_t>((limit.count() % 1000) * 1000)};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    char byte;
    // Only an orderly close (recv returning 0) counts; a byte, an error or the time-out gives
    // false.
    return recv(fd, &byte, 1, 0) == 0;
}

// Idle clients hold their connections only for the time-out, and no more
// connections are served at once than allowed: a login beyond the bound
// waits until a place is free. What a client sends is logged escaped.
TEST(DevAuthService, ConnectionsAreBoundedTimedOutAndLoggedEscaped) {
    temp_folder folder;
    ASSERT_FALSE(folder.path.empty());
    const std::string users = folder.path + "/users.json";
    // The example users file is copied because it holds alice with the password alice-pass used
    // below.
    write_file(users, read_file(examples + "/users.json"));
    child_process service;
    const std::string output = folder.path + "/service.out";
    int port = bx_test::free_loopback_port();
    // Two places and a one-second time-out, so two idle clients fill the service and lose their
    // connections after about a second.
    ASSERT_TRUE(service.start({python(), tool, "serve", "--users", users, "--port", std::to_string(port),
                               "--max-connections", "2", "--connection-timeout", "1"},
                              output));
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!bx_test::loopback_port_accepts(port) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
    }
    // The probe above took a place for a moment; let the service see it close.
    std::this_thread::sleep_for(200ms);

    const int first = idle_connection(port);
    const int second = idle_connection(port);
    ASSERT_GE(first, 0);
    ASSERT_GE(second, 0);
    std::string answer;
    std::chrono::steady_clock::time_point answered_at;
    // The third connection is made while both places are held, so this login has to wait; it runs
    // on its own thread because http_exchange blocks until the answer.
    std::thread waiting([&] {
        answer = http_exchange(port, login_request("alice", "alice-pass"));
        answered_at = std::chrono::steady_clock::now();
    });
    // Five seconds leaves plenty of room over the one-second time-out.
    EXPECT_TRUE(closed_by_peer(first, 5s)) << "an idle connection is closed after its time-out";
    const auto first_closed_at = std::chrono::steady_clock::now();
    EXPECT_TRUE(closed_by_peer(second, 5s));
    waiting.join();
    close(first);
    close(second);
    EXPECT_EQ(answer.rfind("HTTP/1.0 200 ", 0), 0u) << "the waiting login is served once a place is free: " << answer;
    // Order, not speed: while both places were held, the login waited.
    EXPECT_GT(answered_at + 100ms, first_closed_at) << "the login was served beyond the bound";

    const std::string body = R"({"username":"mal\u001b[2Jlory","password":"x","address":"1.2.3.4\nforged: line"})";
    // The answer is ignored; only what reaches the log is checked.
    http_exchange(port, "POST /internal/auth HTTP/1.0\r\nContent-Length: " + std::to_string(body.size()) +
                            "\r\n\r\n" + body);
    service.stop();
    const std::string log = read_file(output);
    EXPECT_NE(log.find(R"('1.2.3.4\nforged: line')"), std::string::npos) << log;
    EXPECT_EQ(log.find("\nforged"), std::string::npos) << "a line break from a client reached the log: " << log;
    EXPECT_EQ(log.find('\x1b'), std::string::npos) << "a control character from a client reached the log";
}

// The auth_opt_ lines of the example configuration, with the service port
// and the snapshot path of this test.
bx_test::option_list example_plugin_options(int auth_port, const std::string& snapshot_path) {
    bx_test::option_list options;
    std::istringstream conf(read_file(examples + "/mosquitto.conf"));
    std::string line;
    // A line like auth_opt_auth_port 8080 gives key auth_port and value 8080; lines that don't
    // match, such as comments and other settings, are skipped.
    const std::regex option_line(R"(^auth_opt_(\S+)\s+(.*)$)");
    std::smatch match;
    while (std::getline(conf, line)) {
        if (!std::regex_match(line, match, option_line)) continue;
        std::string key = match[1], value = match[2];
        // Only the service port and snapshot path are replaced; every other option keeps its
        // example value, in the file's order.
        if (key == "auth_port") value = std::to_string(auth_port);
        if (key == "snapshot_path") value = snapshot_path;
        options.emplace_back(key, value);
    }
    return options;
}

TEST(ExampleSetup, WorkedExampleDeliversRefusesAndRevokes) {
    temp_folder folder;
    ASSERT_FALSE(folder.path.empty());
    const std::string users = folder.path + "/users.json";
    const std::string snapshot_path = folder.path + "/bx_snapshot.txt";
    // Both files are copied so the test can rewrite the snapshot without touching the examples.
    write_file(users, read_file(examples + "/users.json"));
    const std::string example_snapshot = read_file(examples + "/bx_snapshot.txt");
    write_file(snapshot_path, example_snapshot);

    child_process service;
    int auth_port = 0;
    ASSERT_TRUE(start_service(service, users, folder.path + "/service.out", &auth_port))
        << read_file(folder.path + "/service.out");
    bx_test::broker_process broker;
    bx_test::broker_settings settings;
    settings.plugin_path = bx_test::plugin_under_test(BX_PLUGIN_PATH);
    settings.plugin_options = example_plugin_options(auth_port, snapshot_path);
    // The example configuration must yield exactly these four options.
    ASSERT_EQ(settings.plugin_options.size(), 4u) << "auth_host, auth_port, snapshot_path, protected_prefix";
    std::string error;
    ASSERT_TRUE(broker.start(settings, &error)) << error;

    mqtt_client ops("example-ops", bx_test::mqtt_v5);
    mqtt_client alice("example-alice", bx_test::mqtt_v5);
    ASSERT_EQ(ops.connect(broker.port(), "ops", "ops-pass"), 0) << broker.log();
    ASSERT_EQ(alice.connect(broker.port(), "alice", "alice-pass"), 0) << broker.log();
    // The subscription covers every action's response, so ops would also see a forged one if it
    // got through.
    ASSERT_EQ(ops.subscribe("brixalert/0a1b2c3d/actions/+/response"), 0);

    // Alice may publish on her own topic, alice-01, but not on ops-01; under MQTT 5 the refusal
    // comes back as a not-authorized reason code.
    EXPECT_EQ(alice.publish("brixalert/0a1b2c3d/actions/alice-01/response", "done", 1), 0);
    EXPECT_TRUE(ops.wait_for_message("brixalert/0a1b2c3d/actions/alice-01/response", "done"));
    EXPECT_EQ(alice.publish("brixalert/0a1b2c3d/actions/ops-01/response", "forged", 1),
              bx_test::reason_not_authorized);

    // The revocation as the README does it: ops's K line gets a new key.
    const std::regex ops_key("\nK ops [^\n]*");
    write_file(snapshot_path, std::regex_replace(example_snapshot, ops_key, "\nK ops rotated-key"));
    // Both access and modification times are moved 5 seconds ahead, so the modification time
    // differs from the one before the rewrite even when both fall in the same second.
    const time_t later = std::time(nullptr) + 5;
    timespec times[2] = {{later, 0}, {later, 0}};
    utimensat(AT_FDCWD, snapshot_path.c_str(), times, 0);
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    // Alice keeps publishing every 200 ms until ops loses its connection or 15 seconds pass.
    while (ops.connected() && std::chrono::steady_clock::now() < deadline) {
        alice.publish("brixalert/0a1b2c3d/actions/alice-01/response", "again", 1);
        std::this_thread::sleep_for(200ms);
    }
    EXPECT_FALSE(ops.connected()) << "ops was not disconnected\n" << broker.log();
    // Alice's key is unchanged, so she must stay connected.
    EXPECT_TRUE(alice.connected());
}

}  // namespace
