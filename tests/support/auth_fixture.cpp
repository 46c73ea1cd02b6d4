// The loopback auth service for tests; see the header. Every socket is
// non-blocking and every wait is a poll of at most 50 ms, so stop() never
// waits on a peer that neither reads nor closes.
#include "support/auth_fixture.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <iterator>

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace bx_test {
namespace {

using socket_id = intptr_t;
// Shared sentinel for both platforms: open_tcp and accept_one turn INVALID_SOCKET or a negative
// descriptor into this value, so callers compare against one constant.
constexpr socket_id no_socket = -1;
// Every poll waits at most this long, so loops recheck stopping_ at least this often; serve also
// counts its idle time in steps of this size.
constexpr int poll_step_ms = 50;
// A client that stops sending mid-request is answered after this long.
constexpr int request_idle_limit_ms = 5000;

#if defined(_WIN32)
// Each successful WSAStartup must be matched by one WSACleanup, so every caller that gets true
// here calls stop_network once it is done.
bool start_network() {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
}
void stop_network() { WSACleanup(); }
void close_socket(socket_id s) { closesocket(static_cast<SOCKET>(s)); }
void shut_send(socket_id s) { shutdown(static_cast<SOCKET>(s), SD_SEND); }
bool make_nonblocking(socket_id s) {
    u_long on = 1;
    return ioctlsocket(static_cast<SOCKET>(s), FIONBIO, &on) == 0;
}
bool would_block() { return WSAGetLastError() == WSAEWOULDBLOCK; }
int poll_one(socket_id s, short events, int milliseconds) {
    WSAPOLLFD entry{};
    entry.fd = static_cast<SOCKET>(s);
    entry.events = events;
    return WSAPoll(&entry, 1, milliseconds);
}
long send_some(socket_id s, const char* data, size_t length) {
    // send takes an int length, so the length is capped to fit; callers loop until every byte is
    // sent.
    int capped = length > 65536 ? 65536 : static_cast<int>(length);
    return send(static_cast<SOCKET>(s), data, capped, 0);
}
long recv_some(socket_id s, char* buffer, size_t capacity) {
    return recv(static_cast<SOCKET>(s), buffer, static_cast<int>(capacity), 0);
}
socket_id accept_one(socket_id listener) {
    SOCKET s = accept(static_cast<SOCKET>(listener), nullptr, nullptr);
    return s == INVALID_SOCKET ? no_socket : static_cast<socket_id>(s);
}
socket_id open_tcp() {
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    return s == INVALID_SOCKET ? no_socket : static_cast<socket_id>(s);
}
#else
bool start_network() { return true; }
void stop_network() {}
void close_socket(socket_id s) { close(static_cast<int>(s)); }
void shut_send(socket_id s) { shutdown(static_cast<int>(s), SHUT_WR); }
bool make_nonblocking(socket_id s) {
    int flags = fcntl(static_cast<int>(s), F_GETFL, 0);
    return flags >= 0 && fcntl(static_cast<int>(s), F_SETFL, flags | O_NONBLOCK) == 0;
}
// EINTR counts as would-block too, so an interrupted call is simply retried by the caller's loop.
bool would_block() { return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR; }
int poll_one(socket_id s, short events, int milliseconds) {
    pollfd entry{};
    entry.fd = static_cast<int>(s);
    entry.events = events;
    return poll(&entry, 1, milliseconds);
}
long send_some(socket_id s, const char* data, size_t length) {
    // MSG_NOSIGNAL makes a write to a closed peer fail with an error instead of raising SIGPIPE
    // and ending the test process.
    return send(static_cast<int>(s), data, std::min<size_t>(length, 65536), MSG_NOSIGNAL);
}
long recv_some(socket_id s, char* buffer, size_t capacity) {
    return recv(static_cast<int>(s), buffer, capacity, 0);
}
socket_id accept_one(socket_id listener) {
    int s = accept(static_cast<int>(listener), nullptr, nullptr);
    return s < 0 ? no_socket : static_cast<socket_id>(s);
}
socket_id open_tcp() {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    return s < 0 ? no_socket : static_cast<socket_id>(s);
}
#endif

// Port 0 leaves the choice of a free port to the system; bind_loopback reads the chosen one back.
sockaddr_in loopback(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// Binds to 127.0.0.1 at a free port; no_socket on failure.
socket_id bind_loopback(int* port) {
    // getsockname after bind recovers the port the system picked, since the address was bound with
    // port 0.
    socket_id s = open_tcp();
    if (s == no_socket) return no_socket;
    sockaddr_in address = loopback(0);
    socklen_t length = sizeof address;
    if (bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        close_socket(s);
        return no_socket;
    }
    *port = ntohs(address.sin_port);
    return s;
}

std::string lowercase(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// The Content-Length a request announces, or 0.
size_t announced_length(const std::string& header) {
    // Lowercasing makes the header-name match case-insensitive. The search includes the preceding
    // line break, so the request line itself never matches. The offset 17 is the length of the
    // search text. For example, "POST /x HTTP/1.0\r\nContent-Length: 12" yields 12, because
    // strtoul skips the space. If the header is absent, the result is 0.
    std::string lower = lowercase(header);
    size_t at = lower.find("\r\ncontent-length:");
    if (at == std::string::npos) return 0;
    return static_cast<size_t>(std::strtoul(lower.c_str() + at + 17, nullptr, 10));
}

// The method runs up to the first space, and the path up to the next space or line break. For
// example, "GET /internal/server_id HTTP/1.0\r\n..." gives GET and /internal/server_id. Input with
// no space leaves both empty. The body is everything after the blank line, and raw keeps the whole
// text.
auth_request parse_request(std::string raw) {
    auth_request request;
    size_t first_space = raw.find(' ');
    if (first_space != std::string::npos) {
        request.method = raw.substr(0, first_space);
        size_t second_space = raw.find_first_of(" \r\n", first_space + 1);
        request.path = raw.substr(first_space + 1, second_space == std::string::npos
                                                       ? std::string::npos
                                                       : second_space - first_space - 1);
    }
    size_t header_end = raw.find("\r\n\r\n");
    if (header_end != std::string::npos) request.body = raw.substr(header_end + 4);
    request.raw = std::move(raw);
    return request;
}

// Unlisted codes get the generic phrase "Status"; clients only need the number.
const char* reason_phrase(int status) {
    switch (status) {
        case 200: return "OK";
        case 201: return "Created";
        case 401: return "Unauthorized";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 500: return "Internal Server Error";
        default: return "Status";
    }
}

}  // namespace

// An exact Content-Length plus Connection: close lets a client stop at the announced length or at
// the close.
auth_reply http_reply(int status, const std::string& body) {
    auth_reply reply;
    reply.bytes = "HTTP/1.0 " + std::to_string(status) + " " + reason_phrase(status) +
                  "\r\nContent-Type: application/json\r\nContent-Length: " +
                  std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    return reply;
}

auth_reply raw_reply(const std::string& bytes) {
    auth_reply reply;
    reply.bytes = bytes;
    return reply;
}

// An empty reply makes serve send nothing and just close the connection once the request is read.
auth_reply close_reply() { return auth_reply{}; }

// After its bytes, which here are none, serve holds the connection open this long before closing.
auth_reply silent_reply(int milliseconds) {
    auth_reply reply;
    reply.silence_after_ms = milliseconds;
    return reply;
}

// total_bytes counts the header as well. A limit shorter than the header cuts the header itself.
// Otherwise 'x' bytes fill the rest, and since there is no Content-Length, a client can only read
// until the close.
auth_reply large_reply(size_t total_bytes) {
    auth_reply reply;
    reply.bytes = "HTTP/1.0 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n\r\n";
    if (reply.bytes.size() > total_bytes) {
        reply.bytes.resize(total_bytes);
    } else {
        reply.bytes.append(total_bytes - reply.bytes.size(), 'x');
    }
    return reply;
}

// serve then sends at most chunk_size bytes per piece, pausing pause_ms between pieces but never
// after the last.
auth_reply trickled(auth_reply reply, size_t chunk_size, int pause_ms) {
    reply.chunk_size = chunk_size;
    reply.chunk_pause_ms = pause_ms;
    return reply;
}

// Paths with no entry in replies_ and no handler get a 404 until answer_others replaces it.
auth_fixture::auth_fixture() : listener_(no_socket), other_reply_(http_reply(404, "{}")) {}

auth_fixture::~auth_fixture() { stop(); }

// A second start while running is a no-op returning true.
bool auth_fixture::start() {
    if (listener_ != no_socket) return true;
    if (!start_network()) return false;
    net_started_ = true;
    int port = 0;
    socket_id s = bind_loopback(&port);
    // The listener is non-blocking so that an accept after a ready poll cannot hang if the pending
    // connection has already gone away. On any failure the network start is undone.
    if (s == no_socket || listen(s, 128) != 0 || !make_nonblocking(s)) {
        if (s != no_socket) close_socket(s);
        stop_network();
        net_started_ = false;
        return false;
    }
    listener_ = s;
    port_ = port;
    stopping_.store(false);
    acceptor_ = std::thread([this] { accept_loop(); });
    return true;
}

// The order matters. Setting the flag wakes pause(), and the acceptor is joined before workers_ is
// swapped out, so no new worker can be added afterwards. Workers are joined before the listener is
// closed. An already stopped fixture returns at once.
void auth_fixture::stop() {
    if (listener_ == no_socket) return;
    {
        // Setting the flag under mutex_ keeps a pause() that is between its predicate check and
        // its wait from missing this notify.
        std::lock_guard<std::mutex> hold(mutex_);
        stopping_.store(true);
        wake_.notify_all();
    }
    if (acceptor_.joinable()) acceptor_.join();
    std::vector<worker> workers;
    {
        std::lock_guard<std::mutex> hold(mutex_);
        workers.swap(workers_);
    }
    for (worker& w : workers) w.thread.join();
    close_socket(listener_);
    listener_ = no_socket;
    port_ = 0;
    if (net_started_) stop_network();
    net_started_ = false;
}

int auth_fixture::port() const { return port_; }

void auth_fixture::answer(const std::string& path, const auth_reply& reply) {
    std::lock_guard<std::mutex> hold(mutex_);
    replies_[path] = reply;
}

void auth_fixture::answer_others(const auth_reply& reply) {
    std::lock_guard<std::mutex> hold(mutex_);
    other_reply_ = reply;
}

void auth_fixture::on_request(auth_handler handler) {
    std::lock_guard<std::mutex> hold(mutex_);
    handler_ = std::move(handler);
}

// Returns a copy taken under the lock, so callers can read it while workers keep appending.
std::vector<auth_request> auth_fixture::requests() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return requests_;
}

auth_request auth_fixture::last_request() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return requests_.empty() ? auth_request{} : requests_.back();
}

int auth_fixture::count(const std::string& path) const {
    std::lock_guard<std::mutex> hold(mutex_);
    return static_cast<int>(std::count_if(requests_.begin(), requests_.end(),
                                          [&](const auth_request& r) { return r.path == path; }));
}

int auth_fixture::connections() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return connections_;
}

// Also resets the connection count, so later counts cover only what follows.
void auth_fixture::clear_requests() {
    std::lock_guard<std::mutex> hold(mutex_);
    requests_.clear();
    connections_ = 0;
}

// wait_for with a predicate returns that predicate's value. The result is therefore true when the
// full time passed and false when stop() cut the wait short.
bool auth_fixture::pause(int milliseconds) {
    std::unique_lock<std::mutex> hold(mutex_);
    return !wake_.wait_for(hold, std::chrono::milliseconds(milliseconds),
                           [this] { return stopping_.load(); });
}

// Finished workers are moved to the tail and out of workers_. They are joined after the lock is
// released, which keeps mutex_ free for serve and the test's calls.
void auth_fixture::reap_workers() {
    std::vector<worker> finished;
    {
        std::lock_guard<std::mutex> hold(mutex_);
        auto split = std::partition(workers_.begin(), workers_.end(),
                                    [](const worker& w) { return !w.done->load(); });
        std::move(split, workers_.end(), std::back_inserter(finished));
        workers_.erase(split, workers_.end());
    }
    for (worker& w : finished) w.thread.join();
}

void auth_fixture::accept_loop() {
    while (!stopping_.load()) {
        reap_workers();
        // A timeout or poll error just loops, so stopping_ and reaping are revisited every step.
        if (poll_one(listener_, POLLIN, poll_step_ms) <= 0) continue;
        socket_id connection = accept_one(listener_);
        if (connection == no_socket) continue;
        if (!make_nonblocking(connection)) {
            close_socket(connection);
            continue;
        }
        // mutex_ guards workers_ against reap_workers and stop, and guards connections_ against
        // readers.
        std::lock_guard<std::mutex> hold(mutex_);
        ++connections_;
        // The flag is shared because the worker record is moved around. It is set only after serve
        // returns, so reap_workers joins only threads that have finished their work.
        auto done = std::make_shared<std::atomic<bool>>(false);
        workers_.push_back({std::thread([this, connection, done] {
                                serve(connection);
                                done->store(true);
                            }),
                            done});
    }
}

// A handler takes precedence over the path table. It is copied under the lock and called outside
// it, because a handler that calls fixture methods would otherwise try to lock the non-recursive
// mutex_ again.
auth_reply auth_fixture::choose_reply(const auth_request& request) {
    auth_handler handler;
    {
        std::lock_guard<std::mutex> hold(mutex_);
        if (!handler_) {
            auto found = replies_.find(request.path);
            return found != replies_.end() ? found->second : other_reply_;
        }
        handler = handler_;
    }
    return handler(request);
}

void auth_fixture::serve(intptr_t connection) {
    // Read until the header and the announced body are in, the client
    // closes, or it stays idle too long.
    std::string raw;
    int idle_ms = 0;
    char chunk[65536];
    // Idle time accumulates only over empty polls and resets whenever bytes arrive, so a slow but
    // steady client is never cut off.
    while (!stopping_.load() && idle_ms < request_idle_limit_ms) {
        size_t header_end = raw.find("\r\n\r\n");
        if (header_end != std::string::npos &&
            raw.size() >= header_end + 4 + announced_length(raw.substr(0, header_end + 2))) {
            break;
        }
        if (poll_one(connection, POLLIN, poll_step_ms) <= 0) {
            idle_ms += poll_step_ms;
            continue;
        }
        long got = recv_some(connection, chunk, sizeof chunk);
        // A zero read means the peer closed. Whatever arrived so far is parsed and answered.
        if (got == 0) break;
        if (got < 0) {
            if (would_block()) continue;
            break;
        }
        raw.append(chunk, static_cast<size_t>(got));
        idle_ms = 0;
    }

    // The request is recorded before the reply is chosen, so requests() shows it even while a
    // handler or delay is still running.
    auth_request request = parse_request(std::move(raw));
    {
        std::lock_guard<std::mutex> hold(mutex_);
        requests_.push_back(request);
    }
    auth_reply reply = choose_reply(request);

    // A stop during the delay clears going, and nothing is sent.
    bool going = reply.delay_before_ms <= 0 || pause(reply.delay_before_ms);
    size_t sent = 0;
    while (going && sent < reply.bytes.size()) {
        size_t piece = reply.bytes.size() - sent;
        // A chunk_size of 0 sends the whole remainder as one piece.
        if (reply.chunk_size > 0) piece = std::min(piece, reply.chunk_size);
        size_t piece_end = sent + piece;
        while (going && sent < piece_end) {
            if (stopping_.load()) going = false;
            // After a poll timeout, continue returns to the stop check, so a client that never
            // reads cannot hold stop() for more than one step.
            if (!going || poll_one(connection, POLLOUT, poll_step_ms) <= 0) continue;
            long put = send_some(connection, reply.bytes.data() + sent, piece_end - sent);
            if (put > 0) {
                sent += static_cast<size_t>(put);
            } else if (put < 0 && !would_block()) {
                going = false;  // the client went away
            }
        }
        // The pause runs only between pieces; a stop during it ends sending.
        if (going && reply.chunk_size > 0 && reply.chunk_pause_ms > 0 && sent < reply.bytes.size()) {
            going = pause(reply.chunk_pause_ms);
        }
    }
    if (going && reply.silence_after_ms > 0) pause(reply.silence_after_ms);
    // Shutting the send side first gives the client an orderly end of stream before the socket is
    // closed.
    shut_send(connection);
    close_socket(connection);
}

// Binds a free loopback port and closes it right away, returning that number, or 0 if the network
// or bind failed.
int unused_port() {
    if (!start_network()) return 0;
    int port = 0;
    socket_id s = bind_loopback(&port);
    if (s == no_socket) port = 0;
    else close_socket(s);
    stop_network();
    return port;
}

// With backlog 0 and no accept, connections pile up in the queue until the system stops completing
// them. port_ is set only once a connect is left waiting.
unanswered_port::unanswered_port() : listener_(no_socket) {
    if (!start_network()) return;
    net_started_ = true;
    int port = 0;
    listener_ = bind_loopback(&port);
    if (listener_ == no_socket || listen(listener_, 0) != 0) return;
    // Connections the system completes on its own fill the queue; the first
    // one left waiting shows it is full. The system decides how many fit.
    constexpr int most_fillers = 64;
    constexpr int answer_wait_ms = 300;
    const sockaddr_in address = loopback(port);
    for (int i = 0; i < most_fillers; ++i) {
        socket_id filler = open_tcp();
        if (filler == no_socket || !make_nonblocking(filler)) break;
        // A non-blocking connect returns at once; poll for writability then tells whether the
        // handshake completed.
        connect(filler, reinterpret_cast<const sockaddr*>(&address), sizeof address);
        // A handshake that has not completed within answer_wait_ms marks the queue as full. That
        // probe is closed, while the earlier fillers stay open to keep the queue full.
        if (poll_one(filler, POLLOUT, answer_wait_ms) <= 0) {
            close_socket(filler);
            port_ = port;
            return;
        }
        fillers_.push_back(filler);
    }
}

unanswered_port::~unanswered_port() {
    for (intptr_t filler : fillers_) close_socket(filler);
    if (listener_ != no_socket) close_socket(listener_);
    if (net_started_) stop_network();
}

// Finds the first "name":" with no spaces and returns the text up to the next double quote. For
// example, {"username":"alice"} with name username gives alice. A missing key or an unterminated
// value gives an empty string.
std::string string_member(const std::string& body, const std::string& name) {
    const std::string key = "\"" + name + "\":\"";
    size_t start = body.find(key);
    if (start == std::string::npos) return {};
    start += key.size();
    size_t end = body.find('"', start);
    return end == std::string::npos ? std::string() : body.substr(start, end - start);
}

}  // namespace bx_test
