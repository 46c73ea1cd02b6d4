// Request formatting, the answer buffer's growth and the status line; see
// the header. Pure apart from the heap blocks handed out.
#include "authsvc/http_message.h"

#include <cstdio>
#include <cstring>

#include "util/alloc.h"
#include "util/text.h"

namespace bx {
namespace {

constexpr size_t request_slack = 256;
constexpr size_t first_capacity = 8192;
// Growth stops once the buffer is larger than this, so an answer keeps at
// most 8388607 bytes and the NUL.
constexpr size_t largest_growable_capacity = 8388607;
// Below this much free room the buffer is enlarged before the next receive.
constexpr size_t least_free_room = 4097;

}  // namespace

char* format_auth_request(const char* host, int32_t port, const char* method, const char* path,
                          const char* body, size_t* length) {
    size_t body_length = body != nullptr ? strlen(body) : 0;
    // The body's length goes out as a decimal int; a body that cannot be
    // described that way is not sent.
    if (body_length > INT32_MAX - 4096) return nullptr;
    size_t size = strlen(method) + strlen(path) + strlen(host) + body_length + request_slack;
    char* request = static_cast<char*>(mem_alloc(size));
    if (request == nullptr) return nullptr;
    int written;
    if (body != nullptr) {
        written = snprintf(request, size,
                           "%s %s HTTP/1.0\r\nHost: %s:%d\r\nContent-Type: application/json\r\n"
                           "Content-Length: %d\r\nConnection: close\r\n\r\n%s",
                           method, path, host, static_cast<int>(port), static_cast<int>(body_length), body);
    } else {
        written = snprintf(request, size, "%s %s HTTP/1.0\r\nHost: %s:%d\r\nConnection: close\r\n\r\n",
                           method, path, host, static_cast<int>(port));
    }
    if (written <= 0 || static_cast<size_t>(written) >= size) {
        mem_free(request);
        return nullptr;
    }
    *length = static_cast<size_t>(written);
    return request;
}

bool make_answer_room(answer_buffer& buffer) {
    if (buffer.capacity - buffer.held >= least_free_room) return true;
    if (buffer.capacity > largest_growable_capacity) return false;
    size_t capacity = buffer.data == nullptr ? first_capacity : buffer.capacity * 2;
    char* grown = static_cast<char*>(mem_realloc(buffer.data, capacity));
    if (grown == nullptr) return false;
    buffer.data = grown;
    buffer.capacity = capacity;
    return true;
}

char* finish_answer(answer_buffer& buffer) {
    char* text = buffer.data;
    if (text != nullptr) text[buffer.held] = '\0';
    buffer = answer_buffer{};
    return text;
}

int read_http_status(const char* answer) {
    if (!starts_with(answer, "HTTP/")) return -1;
    const char* space = strchr(answer, ' ');
    if (space == nullptr) return -1;
    return read_decimal(space + 1);
}

}  // namespace bx
