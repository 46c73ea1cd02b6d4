// The upkeep hint; see the header.
#include "plugin/upkeep_hint.h"

#include <algorithm>

#include "authsvc/server_identity.h"
#include "snapshot/snapshot_refresh.h"

namespace bx {
namespace {

// a + b, or 0 where the sum would pass the clock's end: such a tick never
// comes, so every check then takes the way that tests each kind of upkeep.
uint64_t tick_after(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? 0 : a + b; }

uint64_t quiet_until() {
    constexpr auto relaxed = std::memory_order_relaxed;
    const snapshot_refresh_state& refresh = g_plugin.refresh;
    if (refresh.load_pending.load(relaxed) || refresh.queue_filled.load(std::memory_order_acquire)) return 0;
    // A known identity is refreshed once more than the interval has passed
    // since the last decision (identity_quiet_at).
    const uint64_t known = g_plugin.identity.known_fetch_tick_plus_one.load(relaxed);
    if (known == 0) return 0;
    uint64_t until = tick_after(known, identity_refetch_interval_ms);
    until = std::min(until, tick_after(refresh.last_poll_tick.load(relaxed), poll_interval_ms));
    return std::min(until, g_plugin.metrics_schedule.next_due.load(relaxed));
}

}  // namespace

void settle_upkeep_hint() {
    lock_guard hold(g_plugin.upkeep_lock);
    g_plugin.upkeep_quiet_until.store(quiet_until(), std::memory_order_relaxed);
}

}  // namespace bx
