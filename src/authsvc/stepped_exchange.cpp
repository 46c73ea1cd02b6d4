// The stepped exchange's stages; see the header. A stage ends by its own
// event (connected, all sent, the service closed) or by its wait running
// out; the answer read so far then counts as the blocking exchange's would.
#include "authsvc/stepped_exchange.h"

#include "util/alloc.h"

namespace bx {
namespace {

constexpr uint64_t exchange_limit_ms = 6000;
constexpr uint64_t io_timeout_ms = 3000;

void finish_without_answer(stepped_exchange& exchange, exchange_failure why) {
    mem_free(exchange.request);
    exchange.request = nullptr;
    if (exchange.socket != invalid_socket_handle) tcp_close(exchange.socket);
    exchange.socket = invalid_socket_handle;
    exchange.status = -1;
    exchange.failure = why;
    exchange.stage = exchange_stage::finished;
}

// `in_time`: receiving ended by the service closing, a silence of the full
// 3000 ms or the buffer's bound, not by the whole exchange's limit. An
// answer the limit cut off counts as none, since its first bytes may say 200.
// `closed`: the service closed the connection (or the buffer's bound was
// reached) rather than falling silent or failing; a service that never sent
// a byte counts as timed out unless it closed.
void finish_with_answer(stepped_exchange& exchange, bool in_time, bool closed) {
    finish_without_answer(exchange, exchange_failure::none);
    exchange.answer = finish_answer(exchange.received);
    if (exchange.answer != nullptr && in_time) exchange.status = read_http_status(exchange.answer);
    if (exchange.status != -1) return;
    if (exchange.answer == nullptr) {
        exchange.failure = exchange_failure::no_memory;
    } else if (!in_time || (exchange.answer[0] == '\0' && !closed)) {
        exchange.failure = exchange_failure::timed_out;
    } else {
        exchange.failure = exchange_failure::not_http;
    }
}

void begin_wait(stepped_exchange& exchange, uint64_t now) { exchange.wait_deadline = now + io_timeout_ms; }

void begin_receiving(stepped_exchange& exchange, uint64_t now) {
    mem_free(exchange.request);
    exchange.request = nullptr;
    exchange.stage = exchange_stage::receiving;
    begin_wait(exchange, now);
}

void step_connect(stepped_exchange& exchange, uint64_t now) {
    switch (tcp_connect_progress(exchange.socket)) {
        case connect_progress::connected:
            exchange.stage = exchange_stage::sending;
            begin_wait(exchange, now);
            return;
        case connect_progress::failed: finish_without_answer(exchange, exchange_failure::unreachable); return;
        case connect_progress::in_progress: return;
    }
}

void step_send(stepped_exchange& exchange, uint64_t now) {
    while (exchange.sent < exchange.request_length) {
        long sent = tcp_send_some(exchange.socket, exchange.request + exchange.sent,
                                  exchange.request_length - exchange.sent);
        if (sent == io_would_block) return;
        if (sent <= 0) {
            finish_without_answer(exchange, exchange_failure::unreachable);
            return;
        }
        exchange.sent += static_cast<size_t>(sent);
    }
    begin_receiving(exchange, now);
}

void step_receive(stepped_exchange& exchange, uint64_t now) {
    for (;;) {
        if (!make_answer_room(exchange.received)) {
            finish_with_answer(exchange, true, true);
            return;
        }
        long got = tcp_recv_some(exchange.socket, exchange.received.data + exchange.received.held,
                                 answer_room(exchange.received));
        if (got == io_would_block) return;
        if (got <= 0) {
            finish_with_answer(exchange, true, got == 0);
            return;
        }
        exchange.received.held += static_cast<size_t>(got);
        begin_wait(exchange, now);
    }
}

// The limits, after the socket had its chance: the whole exchange's first,
// then the current wait's. A silence that ran its full 3000 ms ends the
// answer as the blocking exchange's receive time-out does.
void apply_limits(stepped_exchange& exchange, uint64_t now) {
    if (exchange.stage == exchange_stage::finished) return;
    if (now >= exchange.deadline) {
        if (exchange.stage == exchange_stage::receiving) {
            finish_with_answer(exchange,
                               exchange.wait_deadline <= exchange.deadline && now >= exchange.wait_deadline,
                               false);
        } else {
            finish_without_answer(exchange, exchange_failure::unreachable);
        }
        return;
    }
    if (now < exchange.wait_deadline) return;
    // A connect or send that ran out of time is a service that could not be
    // reached, as the blocking exchange counts it.
    if (exchange.stage == exchange_stage::receiving) {
        finish_with_answer(exchange, true, false);
    } else {
        finish_without_answer(exchange, exchange_failure::unreachable);
    }
}

}  // namespace

void start_exchange(stepped_exchange& exchange, const auth_endpoint& endpoint, const char* method,
                    const char* path, const char* body, uint64_t now) {
    exchange = stepped_exchange{};
    exchange.socket = invalid_socket_handle;
    exchange.started = now;
    exchange.deadline = now + exchange_limit_ms;
    begin_wait(exchange, now);
    exchange.request = format_auth_request(endpoint.host, endpoint.port, method, path, body,
                                           &exchange.request_length);
    if (exchange.request == nullptr) return finish_without_answer(exchange, exchange_failure::no_memory);
    exchange.socket = tcp_open();
    if (exchange.socket == invalid_socket_handle || !tcp_make_nonblocking(exchange.socket)) {
        return finish_without_answer(exchange, exchange_failure::unreachable);
    }
    switch (tcp_begin_connect_ipv4(exchange.socket, endpoint.host, endpoint.port)) {
        case connect_progress::connected:
            exchange.stage = exchange_stage::sending;
            step_send(exchange, now);
            return;
        case connect_progress::in_progress: exchange.stage = exchange_stage::connecting; return;
        case connect_progress::failed: finish_without_answer(exchange, exchange_failure::unreachable); return;
    }
}

bool advance_exchange(stepped_exchange& exchange, uint64_t now) {
    if (exchange.stage == exchange_stage::connecting) step_connect(exchange, now);
    if (exchange.stage == exchange_stage::sending) step_send(exchange, now);
    if (exchange.stage == exchange_stage::receiving) step_receive(exchange, now);
    apply_limits(exchange, now);
    return exchange.stage == exchange_stage::finished;
}

char* take_exchange_answer(stepped_exchange& exchange) {
    char* answer = exchange.answer;
    exchange.answer = nullptr;
    return answer;
}

void end_exchange(stepped_exchange& exchange) {
    if (exchange.stage != exchange_stage::finished && exchange.socket != invalid_socket_handle) {
        tcp_close(exchange.socket);
    }
    mem_free(exchange.request);
    mem_free(exchange.received.data);
    mem_free(exchange.answer);
    exchange = stepped_exchange{};
    exchange.socket = invalid_socket_handle;
}

}  // namespace bx
