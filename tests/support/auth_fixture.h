// A scriptable stand-in for the auth service: a TCP server on 127.0.0.1
// (port chosen by the system) running on its own threads inside the test
// process. It records every request and answers each one with a scripted
// reply, chosen by a handler or by the request's path. All members are
// safe to call from any thread; the state is guarded by one std::mutex.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace bx_test {

// One request as the server received it.
struct auth_request {
    std::string raw;      // every byte received, header and body
    std::string method;   // "POST", "GET", ... (empty when nothing arrived)
    std::string path;     // "/internal/auth", ...
    std::string body;     // the bytes after the empty line
};

// The text of a string member of a request's JSON body, such as the
// "username" of a login; empty when absent. No escapes are decoded: test
// credentials hold none.
std::string string_member(const std::string& body, const std::string& name);

// What the server does with one connection once the request is read:
// wait delay_before_ms, send `bytes` (chunk_size bytes at a time with
// chunk_pause_ms between chunks; 0 sends all in one go), stay silent for
// silence_after_ms, then close.
struct auth_reply {
    std::string bytes;
    int delay_before_ms = 0;
    size_t chunk_size = 0;
    int chunk_pause_ms = 0;
    int silence_after_ms = 0;
};

// "HTTP/1.0 <status> <reason>\r\nContent-Type: application/json\r\n
// Content-Length: <n>\r\nConnection: close\r\n\r\n<body>".
auth_reply http_reply(int status, const std::string& body = "{}");
// Exactly these bytes, then close.
auth_reply raw_reply(const std::string& bytes);
// Closes the connection without sending a byte.
auth_reply close_reply();
// Sends nothing for `milliseconds`, then closes.
auth_reply silent_reply(int milliseconds);
// A status 200 answer of exactly `total_bytes` bytes: a header and a body
// of 'x' filler.
auth_reply large_reply(size_t total_bytes);
// The same reply sent `chunk_size` bytes at a time with pauses.
auth_reply trickled(auth_reply reply, size_t chunk_size, int pause_ms);

using auth_handler = std::function<auth_reply(const auth_request&)>;

class auth_fixture {
public:
    auth_fixture();
    ~auth_fixture();  // stops the server
    auth_fixture(const auth_fixture&) = delete;
    auth_fixture& operator=(const auth_fixture&) = delete;

    // Listens on 127.0.0.1 at a port the system picks. False on failure.
    bool start();
    // Stops accepting, cuts short pending replies and joins every thread.
    void stop();
    // The listening port (0 before start).
    int port() const;

    // The reply for requests to `path` (replaces an earlier one).
    void answer(const std::string& path, const auth_reply& reply);
    // The reply for paths without their own; "404" with "{}" unless set.
    void answer_others(const auth_reply& reply);
    // A handler that computes every reply; it takes precedence over the
    // replies per path. It runs on a connection thread. Null removes it.
    void on_request(auth_handler handler);

    // Every request so far, in the order they were read.
    std::vector<auth_request> requests() const;
    // The last request (empty when none).
    auth_request last_request() const;
    // How many requests asked for `path`.
    int count(const std::string& path) const;
    // How many connections were accepted.
    int connections() const;
    void clear_requests();

private:
    void accept_loop();
    void serve(intptr_t connection);
    auth_reply choose_reply(const auth_request& request);
    // Sleeps up to `milliseconds`; false when stop() cut it short.
    bool pause(int milliseconds);

    intptr_t listener_;
    int port_ = 0;
    bool net_started_ = false;
    std::atomic<bool> stopping_{false};
    std::thread acceptor_;

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    struct worker {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    // Joins the workers that have finished, so a long run keeps few threads.
    void reap_workers();
    std::vector<worker> workers_;
    std::map<std::string, auth_reply> replies_;
    auth_reply other_reply_;
    auth_handler handler_;
    std::vector<auth_request> requests_;
    int connections_ = 0;
};

// A loopback port with nothing listening on it (found by binding and
// closing; nothing else in the test process binds it meanwhile).
int unused_port();

// A loopback port where a connect is never answered: its listener's queue
// is filled up front and it never accepts, so the system drops every new
// connection request and the client waits for an answer that never comes.
class unanswered_port {
public:
    unanswered_port();
    ~unanswered_port();
    unanswered_port(const unanswered_port&) = delete;
    unanswered_port& operator=(const unanswered_port&) = delete;
    // 0 when it could not be set up.
    int port() const { return port_; }

private:
    intptr_t listener_;
    std::vector<intptr_t> fillers_;
    int port_ = 0;
    bool net_started_ = false;
};

}  // namespace bx_test
