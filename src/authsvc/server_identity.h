// The broker's server identity, the time of the last decision to fetch it
// again, and, while none is known, the back-off between attempts to learn
// it. All guarded by server_id_lock, which is never held across the network
// exchange; the two atomics are also read without it, by the checks' quick
// test.
#pragma once

#include <atomic>
#include <cstdint>

#include "authsvc/auth_exchange.h"
#include "platform/lock.h"

namespace bx {

// How long a known identity is used before it is fetched again.
inline constexpr uint64_t identity_refetch_interval_ms = 300000;

struct server_identity {
    char server_id[32];       // empty: no identity known
    uint64_t fetch_tick;      // known identity: tick of the last refresh decision
    // While the identity is empty: one attempt at a time, and after a failed
    // one a wait counted from its end (0: no attempt has failed yet).
    bool attempt_running;
    uint64_t failed_attempt_end_tick;
    uint32_t retry_wait_ms;
    // Told of each identity the auth service gives that differs from the
    // one in force, with no lock held; null: nobody. Set during init only.
    void (*changed)(const char* before, const char* after);
    // Raised by one whenever server_id is set, so a copy taken with it
    // tells whether the identity it decided with is still in force.
    std::atomic<uint64_t> generation{0};
    // fetch_tick + 1 while an identity is known, 0 while none is; written
    // under the lock with server_id and fetch_tick.
    std::atomic<uint64_t> known_fetch_tick_plus_one{0};
    // Raised by one at each fetch that gave no identity; never reset.
    std::atomic<uint64_t> failed_fetches{0};
};

// No check may run. Forgets everything: no identity, no attempt, no wait.
void reset_server_identity(server_identity& identity);

// Whether an attempt to learn a missing identity may start at `now`: none
// is running and the wait after the last failed one is over.
bool missing_identity_attempt_due(const server_identity& identity, uint64_t now);
// Records the end of such an attempt at `now`: a failure waits 2000 ms
// after the first one and twice as long after each further one, up to
// 60000 ms; success ends the back-off.
void note_missing_identity_attempt(server_identity& identity, bool learnt, uint64_t now);

// The functions below work on `identity`, guarded by `lock` (the plugin's
// server_id_lock), and ask the auth service at `endpoint`.

// Asks the auth service; a usable answer replaces the identity. True when
// it did. Call with no lock held.
bool fetch_server_id(const auth_endpoint& endpoint, server_identity& identity, platform_lock& lock);
// Fetches a missing identity when no attempt is running and its back-off
// allows one; counts as an attempt for the back-off. Init calls it when no
// identity was configured. Call with no lock held.
void fetch_missing_server_id(const auth_endpoint& endpoint, server_identity& identity, platform_lock& lock);
// While the identity is known, fetches when 300000 ms have passed since the
// last decision; while it is empty, as fetch_missing_server_id. Call with no
// lock held.
void refresh_server_id(const auth_endpoint& endpoint, server_identity& identity, platform_lock& lock);
// The two ends of a refresh whose exchange runs elsewhere (stepped from the
// broker's tick). begin_identity_refresh takes the same decision as
// refresh_server_id at `now` and records it; true when a fetch must start,
// *missing telling whether it is an attempt to learn a missing identity.
// store_server_id_answer stores a usable answer (true when it did);
// end_identity_refresh records the attempt's end for the back-off. Each
// takes `lock` itself; call with no lock held.
bool begin_identity_refresh(server_identity& identity, platform_lock& lock, uint64_t now, bool* missing);
bool store_server_id_answer(server_identity& identity, platform_lock& lock, int status, const char* answer);
void end_identity_refresh(server_identity& identity, platform_lock& lock, bool missing, bool learnt, uint64_t now);
// Copies the identity in force into `buffer`, under `lock`; returns its
// generation.
uint64_t copy_server_id(const server_identity& identity, platform_lock& lock, char (&buffer)[32]);
// REQUIRES: `lock` held. Sets the identity in force and raises its generation.
void set_server_id(server_identity& identity, const char* server_id);
// Without the lock: true when an identity is known and, at `now`, no
// refresh of it is due, with its generation in *generation; false when the
// caller must take refresh_and_copy_server_id's way (none known, a refresh
// due, or `now` older than the last refresh decision).
// Inline: every check of the version 4 module asks.
inline bool identity_quiet_at(const server_identity& identity, uint64_t now, uint64_t* generation) {
    const uint64_t known = identity.known_fetch_tick_plus_one.load(std::memory_order_relaxed);
    // The same test as a refresh decision's; `now` before the last decision
    // (read by a check that another overtook) goes the locked way.
    if (known == 0 || now < known - 1 || now - (known - 1) > identity_refetch_interval_ms) return false;
    *generation = identity.generation.load(std::memory_order_relaxed);
    return true;
}
// Without the lock: the generation of the identity in force. Inline: every
// check of the version 5 module reads it.
inline uint64_t server_id_generation(const server_identity& identity) {
    return identity.generation.load(std::memory_order_relaxed);
}
// refresh_server_id and copy_server_id in one: when no fetch is due (almost
// always), the decision and the copy take the lock once. Returns the
// copy's generation. Call with no lock held.
uint64_t refresh_and_copy_server_id(const auth_endpoint& endpoint, server_identity& identity, platform_lock& lock,
                                    char (&buffer)[32]);

}  // namespace bx
