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

// How a receive loop ended.
enum class receive_end {
    complete,    // the service closed, the buffer is full, or memory ran out
    failed,      // a receive failed or waited its 3000 ms in vain
    out_of_time, // the exchange's time ran out first
};

// Receives until the service closes, a receive waits its 3000 ms in vain,
// or the buffer can take no more. What came before a failed receive is
// still the answer; an answer the exchange's time cut off is incomplete
// however it begins.
receive_end receive_answer(socket_handle socket, answer_buffer& buffer, uint64_t deadline) {
    while (make_answer_room(buffer)) {
        bool cut_short = false;
        if (!limit_next_call(socket, deadline, &cut_short)) return receive_end::out_of_time;
        long got = tcp_recv(socket, buffer.data + buffer.held, answer_room(buffer));
        if (got < 0) return cut_short ? receive_end::out_of_time : receive_end::failed;
        if (got == 0) return receive_end::complete;
        buffer.held += static_cast<size_t>(got);
    }
    return receive_end::complete;
}

// Why an answer received gave no status.
exchange_failure answer_failure(const char* answer, receive_end end) {
    if (end == receive_end::out_of_time) return exchange_failure::timed_out;
    if (answer == nullptr) return exchange_failure::no_memory;
    // Nothing at all before a receive failed: the service never spoke.
    if (answer[0] == '\0' && end == receive_end::failed) return exchange_failure::timed_out;
    return exchange_failure::not_http;
}

// The exchange; -1 with *failure set when it gives no status.
int run_exchange(const auth_endpoint& endpoint, const char* method, const char* path, const char* body,
                 char** answer, exchange_failure* failure) {
    const uint64_t deadline = system_tick_ms() + exchange_limit_ms;
    size_t request_length = 0;
    char* request = format_auth_request(endpoint.host, endpoint.port, method, path, body,
                                        &request_length);
    if (request == nullptr) {
        *failure = exchange_failure::no_memory;
        return -1;
    }

    socket_handle socket = tcp_open();
    if (socket == invalid_socket_handle) {
        mem_free(request);
        *failure = exchange_failure::unreachable;
        return -1;
    }

    int result = -1;
    const int connect_wait = time_left(deadline, io_timeout_ms);
    if (connect_wait > 0 && tcp_connect_ipv4(socket, endpoint.host, endpoint.port, connect_wait) &&
        send_request(socket, request, request_length, deadline)) {
        answer_buffer buffer{};
        const receive_end end = receive_answer(socket, buffer, deadline);
        *answer = finish_answer(buffer);
        // An answer the time limit cut off counts as no answer at all, as
        // from a service that never spoke: its first bytes may say 200.
        if (*answer != nullptr && end != receive_end::out_of_time) result = read_http_status(*answer);
        if (result == -1) *failure = answer_failure(*answer, end);
    } else {
        *failure = exchange_failure::unreachable;
    }
    mem_free(request);
    tcp_close(socket);
    return result;
}

}  // namespace

int auth_exchange(const auth_endpoint& endpoint, const char* method, const char* path, const char* body,
                  char** answer, exchange_failure* failure) {
    *answer = nullptr;
    exchange_failure why = exchange_failure::none;
    const int result = run_exchange(endpoint, method, path, body, answer, &why);
    if (failure != nullptr) *failure = why;
    return result;
}

}  // namespace bx
