// The version 4 module's checks keep the snapshot, the server identity and
// the metrics themselves. The upkeep hint is the first tick at which any of
// them may have work: a check that reads an earlier tick skips all their
// tests with one comparison. It is never later than the first tick at which
// one of them has work (a poll due, a load under way, revocations waiting,
// no identity known or its refresh due, the metrics due); it may be
// earlier, which only sends a check the way that tests each. The hint is a
// relaxed atomic read without a lock; upkeep_lock serialises settling it.
#pragma once

#include <cstdint>

#include "plugin/plugin_state.h"

namespace bx {

// Whether a check that read the clock at `now` has no upkeep to do. Inline:
// every check of the version 4 module asks.
inline bool upkeep_quiet_at(uint64_t now) {
    return now < g_plugin.upkeep_quiet_until.load(std::memory_order_relaxed);
}

// Sets the hint from the state in force. The ticks of the poll, the
// identity's refresh and the metrics only move later, so a hint settled
// from older values is early, never late. What brings work nearer (a load
// begun, revocations queued, the identity forgotten) is followed by a call
// on the thread that made the change; since calls are serialised by
// upkeep_lock, the last one to store reads every change made before any
// call began, and a hint that missed a change is overwritten. Takes
// upkeep_lock; call with no lock held.
void settle_upkeep_hint();

}  // namespace bx
