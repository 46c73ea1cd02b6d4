// POSIX sockets for the auth exchange. Sends use MSG_NOSIGNAL so a peer that
// closes early cannot raise SIGPIPE in the broker's process. The connect is
// made non-blocking for its wait only, so an address that never answers
// cannot hold the caller for the system's minutes of SYN retries.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "platform/clock.h"
#include "platform/tcp.h"

namespace bx {
namespace {
// The test switch read by net_startup(). Relaxed order is enough because nothing else is published
// through it.
std::atomic<bool> g_fail_startup{false};
}

// There is nothing to start here, so this fails only while the test switch is set. It keeps
// failing until the switch is cleared.
bool net_startup() { return !g_fail_startup.load(std::memory_order_relaxed); }
void net_cleanup() {}
void set_net_startup_failure(bool fail) { g_fail_startup.store(fail, std::memory_order_relaxed); }

// socket() returns -1 on failure, and that is passed on as invalid_socket_handle.
socket_handle tcp_open() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    return fd < 0 ? invalid_socket_handle : static_cast<socket_handle>(fd);
}

// Splits milliseconds into a timeval, so 2500 becomes 2 s and 500000 us. Each setsockopt result is
// ignored.
void tcp_set_timeouts(socket_handle socket, int milliseconds) {
    timeval limit{};
    limit.tv_sec = milliseconds / 1000;
    limit.tv_usec = (milliseconds % 1000) * 1000;
    setsockopt(static_cast<int>(socket), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    setsockopt(static_cast<int>(socket), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

namespace {

// Waits until a connect in progress has ended, at most `milliseconds` by
// the real monotonic clock (a signal only shortens one wait); true when it
// ended connected.
bool await_connect(int fd, int milliseconds) {
    // The deadline is fixed once, and each pass waits only for what remains. A 3000 ms limit
    // interrupted after 1200 ms waits 1800 ms next, not 3000 again.
    const uint64_t deadline = system_tick_ms() + static_cast<uint64_t>(milliseconds);
    for (;;) {
        const uint64_t now = system_tick_ms();
        // Also ends a zero or negative limit before any poll.
        if (now >= deadline) return false;
        pollfd entry{};
        entry.fd = fd;
        entry.events = POLLOUT;
        int ready = poll(&entry, 1, static_cast<int>(deadline - now));
        if (ready < 0 && errno == EINTR) continue;
        // 0 means the time ran out, and any other poll error fails.
        if (ready <= 0) return false;
        int error = 0;
        socklen_t length = sizeof error;
        // A socket becomes writable when its connect fails too, so SO_ERROR decides whether it
        // ended connected.
        return getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
    }
}

}  // namespace

bool tcp_connect_ipv4(socket_handle socket, const char* dotted_address, int port, int milliseconds) {
    in_addr_t address = inet_addr(dotted_address);
    if (address == INADDR_NONE || milliseconds <= 0) return false;
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(static_cast<uint16_t>(port));
    peer.sin_addr.s_addr = address;
    const int fd = static_cast<int>(socket);
    // The original flags are kept so they can be restored after the wait.
    const int flags = fcntl(fd, F_GETFL, 0);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return false;
    // A non-blocking connect may finish at once, for example on loopback. Otherwise it reports
    // EINPROGRESS.
    bool connected = connect(fd, reinterpret_cast<sockaddr*>(&peer), sizeof peer) == 0;
    // Any errno other than EINPROGRESS fails at once without waiting.
    if (!connected && errno == EINPROGRESS) connected = await_connect(fd, milliseconds);
    // The exchange's sends and receives block, bounded by their time-outs.
    if (fcntl(fd, F_SETFL, flags) != 0) return false;
    // A socket whose flags could not be restored has already returned false above, even if it
    // connected.
    return connected;
}

// One call that may send fewer bytes than asked, so the caller loops. A send time-out also comes
// back as -1.
long tcp_send(socket_handle socket, const char* data, size_t length) {
    return static_cast<long>(send(static_cast<int>(socket), data, length, MSG_NOSIGNAL));
}

// A receive time-out (SO_RCVTIMEO) returns -1, the same as an error.
long tcp_recv(socket_handle socket, char* buffer, size_t capacity) {
    return static_cast<long>(recv(static_cast<int>(socket), buffer, capacity, 0));
}

void tcp_close(socket_handle socket) { close(static_cast<int>(socket)); }

// Adds O_NONBLOCK to the flags the socket already has, keeping the rest.
bool tcp_make_nonblocking(socket_handle socket) {
    const int fd = static_cast<int>(socket);
    const int flags = fcntl(fd, F_GETFL, 0);
    return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// There is no fcntl here: the socket must already be non-blocking through tcp_make_nonblocking, or
// this connect blocks.
connect_progress tcp_begin_connect_ipv4(socket_handle socket, const char* dotted_address, int port) {
    in_addr_t address = inet_addr(dotted_address);
    if (address == INADDR_NONE) return connect_progress::failed;
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(static_cast<uint16_t>(port));
    peer.sin_addr.s_addr = address;
    if (connect(static_cast<int>(socket), reinterpret_cast<sockaddr*>(&peer), sizeof peer) == 0) {
        return connect_progress::connected;
    }
    // An interrupted connect goes on in the background, so EINTR counts as in progress, the same
    // as EINPROGRESS.
    return errno == EINPROGRESS || errno == EINTR ? connect_progress::in_progress : connect_progress::failed;
}

connect_progress tcp_connect_progress(socket_handle socket) {
    pollfd entry{};
    entry.fd = static_cast<int>(socket);
    entry.events = POLLOUT;
    // A zero time-out only samples readiness and never waits.
    int ready = poll(&entry, 1, 0);
    if (ready == 0 || (ready < 0 && errno == EINTR)) return connect_progress::in_progress;
    if (ready < 0) return connect_progress::failed;
    int error = 0;
    socklen_t length = sizeof error;
    // Writability alone does not mean connected, so SO_ERROR tells success from failure.
    if (getsockopt(entry.fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
        return connect_progress::failed;
    }
    return connect_progress::connected;
}

namespace {
// Turns the errno of a call that would wait, or was interrupted, into io_would_block so the caller
// tries again later. A result of 0 (peer closed) passes through unchanged.
long nonblocking_result(ssize_t result) {
    if (result >= 0) return static_cast<long>(result);
    return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? io_would_block : -1;
}
}  // namespace

long tcp_send_some(socket_handle socket, const char* data, size_t length) {
    return nonblocking_result(send(static_cast<int>(socket), data, length, MSG_NOSIGNAL));
}

long tcp_recv_some(socket_handle socket, char* buffer, size_t capacity) {
    return nonblocking_result(recv(static_cast<int>(socket), buffer, capacity, 0));
}

}  // namespace bx
