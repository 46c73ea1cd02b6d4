// The text side of one HTTP/1.0 exchange with the auth service: the request
// bytes, the growth rule of the buffer the answer is received into, and the
// status read from the answer. No socket and no lock, so an exchange that
// blocks and one driven from non-blocking sockets share the same rules.
#pragma once

#include <cstddef>
#include <cstdint>

namespace bx {

// The request text on the heap and its length in *length, or null when
// memory is short or the request cannot be formatted (a body too long for
// its Content-Length). With a body, the request carries Content-Type and
// Content-Length lines. The caller frees it with mem_free.
char* format_auth_request(const char* host, int32_t port, const char* method, const char* path,
                          const char* body, size_t* length);

// What has been received so far. Once `data` exists it always has room for
// a NUL after `held` bytes. All zero is an empty buffer.
struct answer_buffer {
    char* data;
    size_t capacity;
    size_t held;
};

// Makes room for the next receive: from 8192 bytes, doubling while the
// capacity is at most 8388607. False when receiving must stop (the size
// bound is reached or memory is short); what is held stays.
bool make_answer_room(answer_buffer& buffer);
// How many bytes the next receive may put at data + held: the free room
// less the byte kept for the NUL. REQUIRES: make_answer_room returned true.
inline size_t answer_room(const answer_buffer& buffer) { return buffer.capacity - buffer.held - 1; }
// Ends what was received with a NUL and hands it over (null when no buffer
// was ever allocated); the buffer is empty afterwards.
char* finish_answer(answer_buffer& buffer);

// The status after the first space of an answer that begins with "HTTP/",
// read as atoi would, or -1.
int read_http_status(const char* answer);

}  // namespace bx
