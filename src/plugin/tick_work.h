// What the broker's tick does for the module whose logins are answered
// later: the snapshot poll and the revocations, the server identity's fetch
// stepped on a non-blocking socket, and the delayed logins. The broker's main
// thread only, like the logins themselves; the state it touches beyond
// tick_state takes its own locks.
#pragma once

#include <cstdint>

#include "authsvc/stepped_exchange.h"
#include "plugin/delayed_logins.h"

namespace bx {

struct tick_state {
    delayed_logins logins;
    stepped_exchange identity_exchange;
    bool identity_running;   // identity_exchange is under way
    bool identity_missing;   // it is an attempt to learn a missing identity
    bool first_attempt_ended;  // the first attempt to learn a missing identity has ended
};

// Ticks while an exchange is under way come this often, so an answer waits
// at most this long to be read; ticks with none wait longer, short enough
// for the snapshot poll.
inline constexpr uint32_t busy_tick_ms = 5;
inline constexpr uint32_t idle_tick_ms = 100;

// One tick at the monotonic `now` (system_tick_ms): the snapshot upkeep with
// revocations, the identity fetch, then the logins, completed through
// `complete`. While the first attempt to learn a missing identity is under
// way, finished logins wait for it to end, so clients let in just after
// start-up are not refused their server's topics for the few milliseconds
// the identity takes to arrive. Returns the milliseconds until the next tick is wanted. Call
// with no lock held.
uint32_t run_tick(tick_state& state, uint64_t now, complete_login_function complete, void* context);
// Abandons whatever is under way and releases the storage.
void free_tick_state(tick_state& state);

}  // namespace bx
