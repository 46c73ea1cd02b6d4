// Everything an end-to-end test runs against: the loopback auth service with
// a table of users, a permission snapshot in a temporary folder, and the real
// broker loading the built plugin pointed at both. The user table is guarded
// by its own mutex (the service answers on its own threads).
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "support/auth_fixture.h"
#include "support/broker_process.h"

namespace bx_e2e {

constexpr const char* server_id = "0a1b2c3d";

// The string value of `key` in a compact JSON object, as written (escape
// sequences kept), or "".
inline std::string json_string(const std::string& body, const std::string& key) {
    const std::string marker = "\"" + key + "\":\"";
    size_t start = body.find(marker);
    if (start == std::string::npos) return {};
    start += marker.size();
    size_t end = start;
    while (end < body.size() && body[end] != '"') end += body[end] == '\\' ? 2 : 1;
    return end >= body.size() ? std::string() : body.substr(start, end - start);
}

class plugin_world {
public:
    plugin_world() = default;
    // Logins held at the gate are let go first, so the service's threads
    // can end.
    ~plugin_world() {
        open_gate();
        broker_.stop();
        service_.stop();
    }
    plugin_world(const plugin_world&) = delete;
    plugin_world& operator=(const plugin_world&) = delete;

    // A login of `username` with `password` (as written in the JSON body)
    // gets `status` and `answer` (a JSON object); any other login gets 401.
    void add_user(const std::string& username, const std::string& password, const std::string& answer,
                  int status = 200) {
        std::lock_guard<std::mutex> hold(mutex_);
        users_[username] = {password, answer, status};
    }

    // A login of `username` gets this reply, whatever its password.
    void set_login_reply(const std::string& username, const bx_test::auth_reply& reply) {
        std::lock_guard<std::mutex> hold(mutex_);
        replies_[username] = reply;
    }

    // Login answers wait this long before they are sent.
    void set_login_delay(int milliseconds) {
        std::lock_guard<std::mutex> hold(mutex_);
        login_delay_ms_ = milliseconds;
    }

    // Holds every login answer until open_gate(); a login whose exchange was
    // given up meanwhile is answered into a closed connection.
    void close_gate() {
        std::lock_guard<std::mutex> hold(mutex_);
        gate_open_ = false;
    }
    void open_gate() {
        {
            std::lock_guard<std::mutex> hold(mutex_);
            gate_open_ = true;
        }
        gate_changed_.notify_all();
    }
    // How many login requests wait at the closed gate.
    int held_at_gate() {
        std::lock_guard<std::mutex> hold(mutex_);
        return held_at_gate_;
    }

    // The identity the service answers; empty: it answers 404.
    void set_served_server_id(const std::string& id) {
        std::lock_guard<std::mutex> hold(mutex_);
        served_server_id_ = id;
    }

    // Identity answers wait this long before they are sent.
    void set_identity_delay(int milliseconds) {
        std::lock_guard<std::mutex> hold(mutex_);
        identity_delay_ms_ = milliseconds;
    }

    // Starts the service and the broker; the snapshot file holds `snapshot`.
    // `extra_lines` are added to the broker's configuration.
    bool start(const std::string& snapshot, const bx_test::option_list& extra_options, std::string* error,
               const std::vector<std::string>& extra_lines = {},
               const std::vector<std::string>& leading_lines = {}) {
        service_.on_request([this](const bx_test::auth_request& request) { return answer(request); });
        if (!service_.start()) {
            *error = "the auth service fixture did not start";
            return false;
        }
        if (!broker_.prepare_folder(error)) return false;
        snapshot_path_ = broker_.folder() + "/bx_snapshot.txt";
        write_snapshot(snapshot);
        bx_test::broker_settings settings;
        settings.plugin_path = bx_test::plugin_under_test(BX_PLUGIN_PATH);
        settings.plugin_options = {{"auth_host", "127.0.0.1"},
                                   {"auth_port", std::to_string(service_.port())},
                                   {"snapshot_path", snapshot_path_}};
        for (const auto& option : extra_options) settings.plugin_options.push_back(option);
        settings.extra_lines = extra_lines;
        settings.leading_lines = leading_lines;
        return broker_.start(settings, error);
    }

    // Replaces the snapshot in one rename, so the plugin never reads half a
    // file, and gives it a modification time it has not seen before (the
    // plugin compares whole seconds). The times lie ahead of the clock, so
    // every session logged in so far counts as older than the change.
    void write_snapshot(const std::string& text) {
        const std::string temp = snapshot_path_ + ".new";
        std::ofstream(temp, std::ios::trunc) << text;
        if (next_mtime_ == 0) next_mtime_ = std::time(nullptr);
        next_mtime_ += 10;
        timespec times[2] = {{next_mtime_, 0}, {next_mtime_, 0}};
        utimensat(AT_FDCWD, temp.c_str(), times, 0);
        std::rename(temp.c_str(), snapshot_path_.c_str());
    }

    const std::string& snapshot_path() const { return snapshot_path_; }
    int port() const { return broker_.port(); }
    bx_test::auth_fixture& service() { return service_; }
    bx_test::broker_process& broker() { return broker_; }

    // Every login request body the service received, in order.
    std::vector<std::string> login_bodies() const {
        std::vector<std::string> bodies;
        for (const auto& request : service_.requests()) {
            if (request.path == "/internal/auth") bodies.push_back(request.body);
        }
        return bodies;
    }

private:
    bx_test::auth_reply answer(const bx_test::auth_request& request) {
        std::unique_lock<std::mutex> hold(mutex_);
        if (request.path == "/internal/auth" && !gate_open_) {
            ++held_at_gate_;
            gate_changed_.wait(hold, [this] { return gate_open_; });
            --held_at_gate_;
        }
        bx_test::auth_reply reply = choose_answer(request);
        if (request.path == "/internal/auth") reply.delay_before_ms = login_delay_ms_;
        if (request.path == "/internal/server_id") reply.delay_before_ms = identity_delay_ms_;
        return reply;
    }

    // REQUIRES: mutex_ held.
    bx_test::auth_reply choose_answer(const bx_test::auth_request& request) {
        if (request.method == "GET" && request.path == "/internal/server_id") {
            if (served_server_id_.empty()) return bx_test::http_reply(404);
            return bx_test::http_reply(200, "{\"server_id\":\"" + served_server_id_ + "\"}");
        }
        if (request.method != "POST" || request.path != "/internal/auth") return bx_test::http_reply(404);
        auto reply = replies_.find(json_string(request.body, "username"));
        if (reply != replies_.end()) return reply->second;
        auto user = users_.find(json_string(request.body, "username"));
        if (user == users_.end() || user->second.password != json_string(request.body, "password")) {
            return bx_test::http_reply(401, "{\"error\":\"unauthorized\"}");
        }
        return bx_test::http_reply(user->second.status, user->second.answer);
    }

    bx_test::auth_fixture service_;
    bx_test::broker_process broker_;
    std::string snapshot_path_;
    time_t next_mtime_ = 0;
    std::mutex mutex_;
    std::condition_variable gate_changed_;
    bool gate_open_ = true;
    int held_at_gate_ = 0;
    int login_delay_ms_ = 0;
    int identity_delay_ms_ = 0;
    std::string served_server_id_ = server_id;
    struct user_entry {
        std::string password;
        std::string answer;
        int status;
    };
    std::map<std::string, user_entry> users_;
    std::map<std::string, bx_test::auth_reply> replies_;
};

}  // namespace bx_e2e
