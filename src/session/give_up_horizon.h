// How long a waiting login's client can be expected to wait, learnt from the
// clients that were found gone, and how long the auth service takes to
// answer: together they tell which waiting logins can still finish before
// their clients give up. Clients do not say how long they wait for a
// CONNACK, so the horizon is a low quantile of the ages at which logins were
// found without their client (accepted after it left, counted at its age
// when the service was asked; replaced by a later login of its id; or
// disconnected while waiting), never below a floor, and forgotten when no
// such login was seen for a while. The answer time is a high quantile of the
// last exchanges' durations. Plain fixed-size state, no allocation, no lock:
// its owner (the delayed logins' table, on the broker's main thread) guards
// it.
#pragma once

#include <cstdint>

namespace bx {

inline constexpr int32_t horizon_samples = 64;
// A horizon is known once this many clients were found gone within the window.
inline constexpr int32_t horizon_min_samples = 4;
// A client found gone counts for this long, then the evidence is forgotten.
inline constexpr uint64_t horizon_window_ms = 30000;
// No client is taken to give up sooner than this, however early the clients
// found gone left: a flood of clients that connect and leave at once cannot
// shrink the horizon below it.
inline constexpr uint64_t horizon_floor_ms = 1000;
// Slack for the ticks that read answers and the broker's own work.
inline constexpr uint64_t horizon_margin_ms = 50;

struct give_up_horizon {
    // Ages at which clients were found gone, with when, in a ring: in order
    // of `gone_at`, oldest at (gone_next - gone_count) mod horizon_samples.
    uint32_t gone_age[horizon_samples];
    uint64_t gone_at[horizon_samples];
    int32_t gone_count;
    int32_t gone_next;
    // Durations of the last exchanges, in a ring.
    uint32_t answer_ms[horizon_samples];
    int32_t answer_count;
    int32_t answer_next;
    // Derived, refreshed when a sample comes or expires.
    uint64_t horizon_ms;  // 0: not known
    uint64_t answer_quantile_ms;
    // The cutoff last given out: it never moves back while the horizon stays
    // known, so logins once found too old to finish stay so.
    uint64_t cutoff;
    uint32_t episode;  // counts the times the horizon became known
};

// A waiting login's client was found gone `age_ms` after the login arrived.
void note_client_gone(give_up_horizon& horizon, uint64_t age_ms, uint64_t now);
// An exchange with the auth service took `duration_ms`.
void note_exchange_time(give_up_horizon& horizon, uint64_t duration_ms);
// Logins that arrived before the returned time can no longer be expected to
// finish before their clients give up, if started at `now`. 0 when the
// horizon is not known (every login may finish). While the horizon stays
// known (the same episode) the cutoff never decreases: it advances with
// `now` and with new evidence, and a horizon that grows lets it stand
// still until time catches up. `now` never goes back.
uint64_t start_cutoff(give_up_horizon& horizon, uint64_t now);

}  // namespace bx
