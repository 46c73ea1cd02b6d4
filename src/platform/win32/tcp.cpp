// Winsock 2.2 sockets for the auth exchange. The connect is made
// non-blocking for its wait only, so an address that never answers cannot
// hold the caller for the system's connect time-out.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <atomic>

#include "platform/tcp.h"

namespace bx {
namespace {
// The test switch read by net_startup(). Relaxed order is enough.
std::atomic<bool> g_fail_startup{false};
}

// The switch is tested before WSAStartup, so a forced failure leaves nothing to clean up. Each
// successful start must be paired with one net_cleanup().
bool net_startup() {
    if (g_fail_startup.load(std::memory_order_relaxed)) return false;
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
}

// Undoes one successful WSAStartup.
void net_cleanup() { WSACleanup(); }
void set_net_startup_failure(bool fail) { g_fail_startup.store(fail, std::memory_order_relaxed); }

// INVALID_SOCKET is mapped to invalid_socket_handle so callers test one value on both platforms.
socket_handle tcp_open() {
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    return s == INVALID_SOCKET ? invalid_socket_handle : static_cast<socket_handle>(s);
}

// Winsock takes the time-out as a DWORD in milliseconds rather than a timeval. Each setsockopt
// result is ignored.
void tcp_set_timeouts(socket_handle socket, int milliseconds) {
    DWORD limit = static_cast<DWORD>(milliseconds);
    setsockopt(static_cast<SOCKET>(socket), SOL_SOCKET, SO_RCVTIMEO,
               reinterpret_cast<const char*>(&limit), sizeof limit);
    setsockopt(static_cast<SOCKET>(socket), SOL_SOCKET, SO_SNDTIMEO,
               reinterpret_cast<const char*>(&limit), sizeof limit);
}

namespace {

// Waits at most `milliseconds` (0: not at all) for a connect in progress
// to end. A failed connect is reported in the except set.
connect_progress connect_outcome(SOCKET s, int milliseconds) {
    // Winsock reports a finished connect in the writable set and a failed one in the except set,
    // so both sets are watched.
    fd_set writable;
    fd_set failed;
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    FD_SET(s, &writable);
    FD_SET(s, &failed);
    timeval limit{};
    // 1500 ms becomes 1 s and 500000 us. With 0 the select only samples and does not wait.
    limit.tv_sec = milliseconds / 1000;
    limit.tv_usec = (milliseconds % 1000) * 1000;
    // Winsock ignores the first argument of select(), so 0 is passed.
    const int ready = select(0, nullptr, &writable, &failed, &limit);
    // Nothing was ready within the limit.
    if (ready == 0) return connect_progress::in_progress;
    // Being set only in the except set means the connect failed.
    if (ready < 0 || !FD_ISSET(s, &writable)) return connect_progress::failed;
    int error = 0;
    int length = sizeof error;
    const bool connected =
        getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &length) == 0 && error == 0;
    return connected ? connect_progress::connected : connect_progress::failed;
}

}  // namespace

bool tcp_connect_ipv4(socket_handle socket, const char* dotted_address, int port, int milliseconds) {
    unsigned long address = inet_addr(dotted_address);
    if (address == INADDR_NONE || milliseconds <= 0) return false;
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(static_cast<u_short>(port));
    peer.sin_addr.s_addr = address;
    SOCKET s = static_cast<SOCKET>(socket);
    u_long non_blocking = 1;
    // The socket is non-blocking only for the connect and its wait.
    if (ioctlsocket(s, FIONBIO, &non_blocking) != 0) return false;
    bool connected = connect(s, reinterpret_cast<sockaddr*>(&peer), sizeof peer) == 0;
    // Winsock reports a non-blocking connect under way as WSAEWOULDBLOCK rather than EINPROGRESS.
    if (!connected && WSAGetLastError() == WSAEWOULDBLOCK) {
        // A connect still in progress when the time runs out counts as not connected.
        connected = connect_outcome(s, milliseconds) == connect_progress::connected;
    }
    // The exchange's sends and receives block, bounded by their time-outs.
    u_long blocking = 0;
    // If blocking mode cannot be restored, the call reports false even after a successful connect.
    if (ioctlsocket(s, FIONBIO, &blocking) != 0) return false;
    return connected;
}

long tcp_send(socket_handle socket, const char* data, size_t length) {
    // send() takes an int length, so anything above 0x7fffffff goes out partly and the caller
    // loops for the rest.
    int capped = length > 0x7fffffff ? 0x7fffffff : static_cast<int>(length);
    return static_cast<long>(send(static_cast<SOCKET>(socket), data, capped, 0));
}

long tcp_recv(socket_handle socket, char* buffer, size_t capacity) {
    // The capacity is capped the same way, since recv() takes an int.
    int capped = capacity > 0x7fffffff ? 0x7fffffff : static_cast<int>(capacity);
    return static_cast<long>(recv(static_cast<SOCKET>(socket), buffer, capped, 0));
}

void tcp_close(socket_handle socket) { closesocket(static_cast<SOCKET>(socket)); }

// Non-blocking from here on. Only tcp_connect_ipv4 switches back for its own wait.
bool tcp_make_nonblocking(socket_handle socket) {
    u_long non_blocking = 1;
    return ioctlsocket(static_cast<SOCKET>(socket), FIONBIO, &non_blocking) == 0;
}

// There is no EINTR case here: only WSAEWOULDBLOCK means the connect is still under way.
connect_progress tcp_begin_connect_ipv4(socket_handle socket, const char* dotted_address, int port) {
    unsigned long address = inet_addr(dotted_address);
    if (address == INADDR_NONE) return connect_progress::failed;
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(static_cast<u_short>(port));
    peer.sin_addr.s_addr = address;
    if (connect(static_cast<SOCKET>(socket), reinterpret_cast<sockaddr*>(&peer), sizeof peer) == 0) {
        return connect_progress::connected;
    }
    return WSAGetLastError() == WSAEWOULDBLOCK ? connect_progress::in_progress : connect_progress::failed;
}

// A zero wait, so this only reports how the connect stands now.
connect_progress tcp_connect_progress(socket_handle socket) {
    return connect_outcome(static_cast<SOCKET>(socket), 0);
}

namespace {
// SOCKET_ERROR is turned into io_would_block when the call would wait, and into -1 for any other
// error. Counts, and 0 for a closed peer, pass through.
long nonblocking_result(int result) {
    if (result != SOCKET_ERROR) return static_cast<long>(result);
    return WSAGetLastError() == WSAEWOULDBLOCK ? io_would_block : -1;
}
}  // namespace

long tcp_send_some(socket_handle socket, const char* data, size_t length) {
    int capped = length > 0x7fffffff ? 0x7fffffff : static_cast<int>(length);
    // Lengths are capped to int the same way as in tcp_send.
    return nonblocking_result(send(static_cast<SOCKET>(socket), data, capped, 0));
}

long tcp_recv_some(socket_handle socket, char* buffer, size_t capacity) {
    int capped = capacity > 0x7fffffff ? 0x7fffffff : static_cast<int>(capacity);
    // Capacities are capped to int the same way as in tcp_recv.
    return nonblocking_result(recv(static_cast<SOCKET>(socket), buffer, capped, 0));
}

}  // namespace bx
