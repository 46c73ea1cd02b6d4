// POSIX sockets for the auth exchange. Sends use MSG_NOSIGNAL so a peer that
// closes early cannot raise SIGPIPE in the broker's process.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>

#include "platform/tcp.h"

namespace bx {
namespace {
std::atomic<bool> g_fail_startup{false};
}

bool net_startup() { return !g_fail_startup.load(std::memory_order_relaxed); }
void net_cleanup() {}
void set_net_startup_failure(bool fail) { g_fail_startup.store(fail, std::memory_order_relaxed); }

socket_handle tcp_open() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    return fd < 0 ? invalid_socket_handle : static_cast<socket_handle>(fd);
}

void tcp_set_timeouts(socket_handle socket, int milliseconds) {
    timeval limit{};
    limit.tv_sec = milliseconds / 1000;
    limit.tv_usec = (milliseconds % 1000) * 1000;
    setsockopt(static_cast<int>(socket), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    setsockopt(static_cast<int>(socket), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

bool tcp_connect_ipv4(socket_handle socket, const char* dotted_address, int port) {
    in_addr_t address = inet_addr(dotted_address);
    if (address == INADDR_NONE) return false;
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(static_cast<uint16_t>(port));
    peer.sin_addr.s_addr = address;
    return connect(static_cast<int>(socket), reinterpret_cast<sockaddr*>(&peer), sizeof peer) == 0;
}

long tcp_send(socket_handle socket, const char* data, size_t length) {
    return static_cast<long>(send(static_cast<int>(socket), data, length, MSG_NOSIGNAL));
}

long tcp_recv(socket_handle socket, char* buffer, size_t capacity) {
    return static_cast<long>(recv(static_cast<int>(socket), buffer, capacity, 0));
}

void tcp_close(socket_handle socket) { close(static_cast<int>(socket)); }

}  // namespace bx
