// One HTTP/1.0 exchange with the auth service that never waits inside a
// call: started, then advanced step by step by its owner (the broker's tick)
// on a non-blocking socket until it finishes. The same request, answer
// buffer, status rule and time limits as the blocking exchange: 6000 ms for
// the whole exchange, and at most 3000 ms for the connect, for the send, and
// for each wait between received bytes, all read from the monotonic time the
// caller passes in. Each exchange owns its socket and buffers; no lock.
#pragma once

#include <cstddef>
#include <cstdint>

#include "authsvc/auth_exchange.h"
#include "authsvc/http_message.h"
#include "platform/tcp.h"

namespace bx {

// All zero is a finished exchange that holds nothing.
enum class exchange_stage : uint8_t { finished, connecting, sending, receiving };

struct stepped_exchange {
    socket_handle socket;
    char* request;            // owned until sent whole
    size_t request_length;
    size_t sent;
    answer_buffer received;
    uint64_t started;         // when it was started
    uint64_t deadline;        // the whole exchange ends here
    uint64_t wait_deadline;   // the current connect, send or silence ends here
    exchange_stage stage;
    int status;               // once finished: the HTTP status, or -1
    exchange_failure failure; // once finished with -1: why, as the blocking exchange says it
    char* answer;             // once finished: owned answer text, or null
};

// Starts the exchange at `now`: formats the request, opens a non-blocking
// socket and begins the connect. The exchange may already be finished on
// return (no memory, no socket, an address that is not dotted IPv4); it then
// holds status -1 and no answer. Either way the caller ends it with
// end_exchange.
void start_exchange(stepped_exchange& exchange, const auth_endpoint& endpoint, const char* method,
                    const char* path, const char* body, uint64_t now);
// Does whatever the socket allows now without waiting, then applies the
// time limits at `now`. True once the exchange is finished.
bool advance_exchange(stepped_exchange& exchange, uint64_t now);
// The earliest time at which a limit of the unfinished exchange runs out.
inline uint64_t exchange_wakes_at(const stepped_exchange& exchange) {
    return exchange.wait_deadline < exchange.deadline ? exchange.wait_deadline : exchange.deadline;
}
// Hands over the answer of a finished exchange (null when none); the caller
// frees it with mem_free. Its status is exchange.status.
char* take_exchange_answer(stepped_exchange& exchange);
// Closes the socket and frees what the exchange still holds, finished or
// not; the exchange is all zero afterwards. Safe on an all-zero exchange.
void end_exchange(stepped_exchange& exchange);

}  // namespace bx
