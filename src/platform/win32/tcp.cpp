// Winsock 2.2 sockets for the auth exchange.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <atomic>

#include "platform/tcp.h"

namespace bx {
namespace {
std::atomic<bool> g_fail_startup{false};
}

bool net_startup() {
    if (g_fail_startup.load(std::memory_order_relaxed)) return false;
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
}

void net_cleanup() { WSACleanup(); }
void set_net_startup_failure(bool fail) { g_fail_startup.store(fail, std::memory_order_relaxed); }

socket_handle tcp_open() {
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    return s == INVALID_SOCKET ? invalid_socket_handle : static_cast<socket_handle>(s);
}

void tcp_set_timeouts(socket_handle socket, int milliseconds) {
    DWORD limit = static_cast<DWORD>(milliseconds);
    setsockopt(static_cast<SOCKET>(socket), SOL_SOCKET, SO_RCVTIMEO,
               reinterpret_cast<const char*>(&limit), sizeof limit);
    setsockopt(static_cast<SOCKET>(socket), SOL_SOCKET, SO_SNDTIMEO,
               reinterpret_cast<const char*>(&limit), sizeof limit);
}

bool tcp_connect_ipv4(socket_handle socket, const char* dotted_address, int port) {
    unsigned long address = inet_addr(dotted_address);
    if (address == INADDR_NONE) return false;
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(static_cast<u_short>(port));
    peer.sin_addr.s_addr = address;
    return connect(static_cast<SOCKET>(socket), reinterpret_cast<sockaddr*>(&peer), sizeof peer) == 0;
}

long tcp_send(socket_handle socket, const char* data, size_t length) {
    int capped = length > 0x7fffffff ? 0x7fffffff : static_cast<int>(length);
    return static_cast<long>(send(static_cast<SOCKET>(socket), data, capped, 0));
}

long tcp_recv(socket_handle socket, char* buffer, size_t capacity) {
    int capped = capacity > 0x7fffffff ? 0x7fffffff : static_cast<int>(capacity);
    return static_cast<long>(recv(static_cast<SOCKET>(socket), buffer, capped, 0));
}

void tcp_close(socket_handle socket) { closesocket(static_cast<SOCKET>(socket)); }

}  // namespace bx
