// One HTTP/1.0 exchange with the auth service: format the request, send it
// on a fresh connection, read the answer until the service closes, and read
// the status. Each call owns its socket and buffers; no lock is taken, and
// auth_host/auth_port are read as init left them.
#include "authsvc/auth_exchange.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "platform/tcp.h"
#include "plugin/plugin_state.h"
#include "util/alloc.h"
#include "util/text.h"

namespace bx {
namespace {

constexpr int io_timeout_ms = 3000;
constexpr size_t request_slack = 256;
constexpr size_t first_capacity = 8192;
// Growth stops once the buffer is larger than this, so an answer keeps at
// most 8388607 bytes and the NUL.
constexpr size_t largest_growable_capacity = 8388607;
// Below this much free room the buffer is enlarged before the next receive.
constexpr size_t least_free_room = 4097;

// The request text on the heap, or null when memory is short or it does not
// fit its buffer.
char* format_request(const char* method, const char* path, const char* body, size_t* length) {
    size_t body_length = body != nullptr ? strlen(body) : 0;
    // The body's length goes out as a decimal int; a body that cannot be
    // described that way is not sent.
    if (body_length > INT32_MAX - 4096) return nullptr;
    size_t size = strlen(method) + strlen(path) + strlen(g_plugin.auth_host) + body_length +
                  request_slack;
    char* request = static_cast<char*>(mem_alloc(size));
    if (request == nullptr) return nullptr;
    int written;
    if (body != nullptr) {
        written = snprintf(request, size,
                           "%s %s HTTP/1.0\r\nHost: %s:%d\r\nContent-Type: application/json\r\n"
                           "Content-Length: %d\r\nConnection: close\r\n\r\n%s",
                           method, path, g_plugin.auth_host, static_cast<int>(g_plugin.auth_port),
                           static_cast<int>(body_length), body);
    } else {
        written = snprintf(request, size, "%s %s HTTP/1.0\r\nHost: %s:%d\r\nConnection: close\r\n\r\n",
                           method, path, g_plugin.auth_host, static_cast<int>(g_plugin.auth_port));
    }
    if (written <= 0 || static_cast<size_t>(written) >= size) {
        mem_free(request);
        return nullptr;
    }
    *length = static_cast<size_t>(written);
    return request;
}

// What has been received so far. `data` always has room for a NUL after
// `held` bytes once it exists.
struct receive_buffer {
    char* data = nullptr;
    size_t capacity = 0;
    size_t held = 0;
};

// Makes room for the next receive. False when receiving must stop (the
// size bound is reached or memory is short); what is held stays.
bool make_room(receive_buffer& buffer) {
    if (buffer.capacity - buffer.held >= least_free_room) return true;
    if (buffer.capacity > largest_growable_capacity) return false;
    size_t capacity = buffer.data == nullptr ? first_capacity : buffer.capacity * 2;
    char* grown = static_cast<char*>(mem_realloc(buffer.data, capacity));
    if (grown == nullptr) return false;
    buffer.data = grown;
    buffer.capacity = capacity;
    return true;
}

void receive_answer(socket_handle socket, receive_buffer& buffer) {
    while (make_room(buffer)) {
        // One byte always stays free for the terminating NUL.
        long got = tcp_recv(socket, buffer.data + buffer.held, buffer.capacity - buffer.held - 1);
        if (got <= 0) break;
        buffer.held += static_cast<size_t>(got);
    }
}

// The status after the first space of an answer that begins with "HTTP/",
// or -1.
int read_status(const char* answer) {
    if (!starts_with(answer, "HTTP/")) return -1;
    const char* space = strchr(answer, ' ');
    if (space == nullptr) return -1;
    return read_decimal(space + 1);
}

}  // namespace

int auth_exchange(const char* method, const char* path, const char* body, char** answer) {
    *answer = nullptr;
    size_t request_length = 0;
    char* request = format_request(method, path, body, &request_length);
    if (request == nullptr) return -1;

    socket_handle socket = tcp_open();
    if (socket == invalid_socket_handle) {
        mem_free(request);
        return -1;
    }
    tcp_set_timeouts(socket, io_timeout_ms);

    int result = -1;
    if (tcp_connect_ipv4(socket, g_plugin.auth_host, g_plugin.auth_port) &&
        tcp_send(socket, request, request_length) == static_cast<long>(request_length)) {
        receive_buffer buffer;
        receive_answer(socket, buffer);
        if (buffer.data != nullptr) {
            buffer.data[buffer.held] = '\0';
            *answer = buffer.data;
            result = read_status(buffer.data);
        }
    }
    mem_free(request);
    tcp_close(socket);
    return result;
}

}  // namespace bx
