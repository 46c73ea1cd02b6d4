// One HTTP/1.0 exchange with the auth service on a blocking socket: format
// the request, connect, send it, read the answer until the service closes,
// and read the status. The whole exchange, connect included, has 6000 ms of
// the real monotonic clock; each send and receive waits at most 3000 ms of
// what is left. Each call owns its socket and buffers; no lock is taken.
#include "authsvc/auth_exchange.h"

#include <cstdint>

#include "authsvc/http_message.h"
#include "platform/clock.h"
#include "platform/tcp.h"
#include "util/alloc.h"

namespace bx {
namespace {

constexpr uint64_t exchange_limit_ms = 6000;
constexpr uint64_t io_timeout_ms = 3000;

// The time left until `deadline`, at most `cap`; 0 when none is left. The
// real clock, since the sockets' waits are real time too.
int time_left(uint64_t deadline, uint64_t cap) {
    const uint64_t now = system_tick_ms();
    if (now >= deadline) return 0;
    const uint64_t left = deadline - now;
    return static_cast<int>(left < cap ? left : cap);
}

// Sets the socket's time-outs for its next call; false when the exchange
// has no time left. *cut_short tells whether the wait is shorter than the
// per-call limit because the exchange's end comes first.
bool limit_next_call(socket_handle socket, uint64_t deadline, bool* cut_short) {
    const int wait = time_left(deadline, io_timeout_ms);
    if (wait <= 0) return false;
    tcp_set_timeouts(socket, wait);
    *cut_short = static_cast<uint64_t>(wait) < io_timeout_ms;
    return true;
}

bool send_request(socket_handle socket, const char* request, size_t length, uint64_t deadline) {
    bool cut_short = false;
    return limit_next_call(socket, deadline, &cut_short) &&
           tcp_send(socket, request, length) == static_cast<long>(length);
}

// Receives until the service closes, a receive waits its 3000 ms in vain,
// or the buffer can take no more. False when the exchange's time ran out
// first: the answer is then incomplete however it begins.
bool receive_answer(socket_handle socket, answer_buffer& buffer, uint64_t deadline) {
    while (make_answer_room(buffer)) {
        bool cut_short = false;
        if (!limit_next_call(socket, deadline, &cut_short)) return false;
        long got = tcp_recv(socket, buffer.data + buffer.held, answer_room(buffer));
        if (got < 0) return !cut_short;
        if (got == 0) return true;
        buffer.held += static_cast<size_t>(got);
    }
    return true;
}

}  // namespace

int auth_exchange(const auth_endpoint& endpoint, const char* method, const char* path, const char* body,
                  char** answer) {
    *answer = nullptr;
    const uint64_t deadline = system_tick_ms() + exchange_limit_ms;
    size_t request_length = 0;
    char* request = format_auth_request(endpoint.host, endpoint.port, method, path, body,
                                        &request_length);
    if (request == nullptr) return -1;

    socket_handle socket = tcp_open();
    if (socket == invalid_socket_handle) {
        mem_free(request);
        return -1;
    }

    int result = -1;
    const int connect_wait = time_left(deadline, io_timeout_ms);
    if (connect_wait > 0 && tcp_connect_ipv4(socket, endpoint.host, endpoint.port, connect_wait) &&
        send_request(socket, request, request_length, deadline)) {
        answer_buffer buffer{};
        bool in_time = receive_answer(socket, buffer, deadline);
        *answer = finish_answer(buffer);
        // An answer the time limit cut off counts as no answer at all, as
        // from a service that never spoke: its first bytes may say 200.
        if (*answer != nullptr && in_time) result = read_http_status(*answer);
    }
    mem_free(request);
    tcp_close(socket);
    return result;
}

}  // namespace bx
