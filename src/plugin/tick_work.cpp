// The tick's work; see the header.
#include "plugin/tick_work.h"

#include "authsvc/server_identity.h"
#include "platform/clock.h"
#include "plugin/metrics_binding.h"
#include "plugin/plugin_state.h"
#include "plugin/snapshot_binding.h"
#include "util/alloc.h"

namespace bx {
namespace {

// Starts the identity's fetch when one is due, or steps the one under way
// and records its outcome once it ends. The decisions use the same clock
// as the blocking module's, so the refetch interval and the back-off are
// the same.
void keep_identity(tick_state& state, uint64_t now) {
    if (!state.identity_running) {
        bool missing = false;
        if (!begin_identity_refresh(g_plugin.identity, g_plugin.server_id_lock, tick_ms(), &missing)) return;
        start_exchange(state.identity_exchange, g_plugin.options.endpoint, "GET", "/internal/server_id", nullptr,
                       now);
        state.identity_running = true;
        state.identity_missing = missing;
    }
    if (!advance_exchange(state.identity_exchange, now)) return;
    char* answer = take_exchange_answer(state.identity_exchange);
    const bool learnt = store_server_id_answer(g_plugin.identity, g_plugin.server_id_lock,
                                               state.identity_exchange.status, answer);
    mem_free(answer);
    end_exchange(state.identity_exchange);
    end_identity_refresh(g_plugin.identity, g_plugin.server_id_lock, state.identity_missing, learnt, tick_ms());
    state.identity_running = false;
    if (state.identity_missing) state.first_attempt_ended = true;
}

}  // namespace

uint32_t run_tick(tick_state& state, uint64_t now, complete_login_function complete, void* context) {
    refresh_plugin_snapshot(true, tick_load_slice_us);
    keep_identity(state, now);
    // The first attempt ends within the exchange's own time limit, so a
    // held login waits at most that long.
    const bool hold = state.identity_running && state.identity_missing && !state.first_attempt_ended;
    drive_delayed_logins(state.logins, now, hold ? nullptr : complete, context);
    publish_metrics_if_due(tick_ms());
    // A load under way goes on at the next pass of the broker's loop.
    if (plugin_snapshot_load_pending()) return 0;
    const bool busy = state.identity_running || state.logins.count > 0;
    return busy ? busy_tick_ms : idle_tick_ms;
}

void free_tick_state(tick_state& state) {
    free_delayed_logins(state.logins);
    end_exchange(state.identity_exchange);
    state = tick_state{};
}

}  // namespace bx
