// The socket layer of the auth exchange: start-up and shut-down of the
// network library, and the IPv4 TCP client calls, each bounded in time. No
// state of its own beyond what the operating system keeps.
#pragma once

#include <cstddef>
#include <cstdint>

namespace bx {

using socket_handle = intptr_t;
constexpr socket_handle invalid_socket_handle = -1;

// Starts the network library (Winsock 2.2 on Windows; nothing elsewhere).
// False when it cannot be started.
bool net_startup();
void net_cleanup();
// Makes the next net_startup() fail. For tests only.
void set_net_startup_failure(bool fail);

// A new IPv4 stream socket, or invalid_socket_handle.
socket_handle tcp_open();
// Sets the receive and then the send time-out; failures are ignored.
// REQUIRES: milliseconds > 0 (0 would mean no limit at all).
void tcp_set_timeouts(socket_handle socket, int milliseconds);
// Connects to a dotted IPv4 address; never looks a name up. Waits at most
// `milliseconds` (> 0) for the peer to answer. False when the address is
// not a dotted address, the connection fails or the time runs out. The
// socket is blocking again afterwards.
bool tcp_connect_ipv4(socket_handle socket, const char* dotted_address, int port, int milliseconds);
// One send call: the bytes sent, or -1.
long tcp_send(socket_handle socket, const char* data, size_t length);
// One receive call: the bytes received, 0 when the peer closed, -1 on error
// or time-out.
long tcp_recv(socket_handle socket, char* buffer, size_t capacity);
void tcp_close(socket_handle socket);

// Non-blocking use, for exchanges that a caller drives step by step and
// that never wait inside a call.
enum class connect_progress { connected, in_progress, failed };
// What tcp_send_some and tcp_recv_some return when the call would wait.
constexpr long io_would_block = -2;

// Makes the socket non-blocking for good. False when it cannot be.
bool tcp_make_nonblocking(socket_handle socket);
// Starts a connect to a dotted IPv4 address on a non-blocking socket; never
// looks a name up.
connect_progress tcp_begin_connect_ipv4(socket_handle socket, const char* dotted_address, int port);
// How a connect begun above stands now, without waiting.
connect_progress tcp_connect_progress(socket_handle socket);
// One send call that does not wait: the bytes sent, io_would_block, or -1.
long tcp_send_some(socket_handle socket, const char* data, size_t length);
// One receive call that does not wait: the bytes received, 0 when the peer
// closed, io_would_block, or -1.
long tcp_recv_some(socket_handle socket, char* buffer, size_t capacity);

}  // namespace bx
