// The give-up horizon; see the header. Each sample and each expiry sorts a
// copy of at most horizon_samples values, a fixed cost however many logins
// wait.
#include "session/give_up_horizon.h"

#include <algorithm>

namespace bx {
namespace {

uint32_t clamp_ms(uint64_t ms) { return ms > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(ms); }

int32_t oldest_gone(const give_up_horizon& horizon) {
    return (horizon.gone_next - horizon.gone_count + horizon_samples) % horizon_samples;
}

// The horizon: the value a sixteenth of the way up the recent ages, so a few
// clients with short patience do not set it for everybody.
void refresh_horizon(give_up_horizon& horizon) {
    const bool was_known = horizon.horizon_ms != 0;
    if (horizon.gone_count < horizon_min_samples) {
        horizon.horizon_ms = 0;
        horizon.cutoff = 0;
        return;
    }
    uint32_t ages[horizon_samples];
    for (int32_t i = 0; i < horizon.gone_count; ++i) {
        ages[i] = horizon.gone_age[(oldest_gone(horizon) + i) % horizon_samples];
    }
    const int32_t at = horizon.gone_count / 16;
    std::nth_element(ages, ages + at, ages + horizon.gone_count);
    horizon.horizon_ms = std::max<uint64_t>(ages[at], horizon_floor_ms);
    if (!was_known) ++horizon.episode;
}

void expire_gone(give_up_horizon& horizon, uint64_t now) {
    bool expired = false;
    while (horizon.gone_count > 0) {
        const uint64_t at = horizon.gone_at[oldest_gone(horizon)];
        if (now <= at || now - at <= horizon_window_ms) break;
        --horizon.gone_count;
        expired = true;
    }
    if (expired) refresh_horizon(horizon);
}

}  // namespace

void note_client_gone(give_up_horizon& horizon, uint64_t age_ms, uint64_t now) {
    expire_gone(horizon, now);
    horizon.gone_age[horizon.gone_next] = clamp_ms(std::max(age_ms, horizon_floor_ms));
    horizon.gone_at[horizon.gone_next] = now;
    horizon.gone_next = (horizon.gone_next + 1) % horizon_samples;
    if (horizon.gone_count < horizon_samples) ++horizon.gone_count;
    refresh_horizon(horizon);
}

void note_exchange_time(give_up_horizon& horizon, uint64_t duration_ms) {
    horizon.answer_ms[horizon.answer_next] = clamp_ms(duration_ms);
    horizon.answer_next = (horizon.answer_next + 1) % horizon_samples;
    if (horizon.answer_count < horizon_samples) ++horizon.answer_count;
    // Nine tenths of the way up: a login is started only when it is likely
    // to be answered in time.
    uint32_t times[horizon_samples];
    std::copy(horizon.answer_ms, horizon.answer_ms + horizon.answer_count, times);
    const int32_t at = horizon.answer_count * 9 / 10;
    std::nth_element(times, times + at, times + horizon.answer_count);
    horizon.answer_quantile_ms = times[at];
}

uint64_t start_cutoff(give_up_horizon& horizon, uint64_t now) {
    expire_gone(horizon, now);
    if (horizon.horizon_ms == 0) return 0;
    const uint64_t needed = horizon.answer_quantile_ms + horizon_margin_ms;
    // How long a login may have waited and still be answered in time.
    const uint64_t may_wait = horizon.horizon_ms > needed ? horizon.horizon_ms - needed : 0;
    const uint64_t cutoff = now > may_wait ? now - may_wait : 0;
    horizon.cutoff = std::max(horizon.cutoff, cutoff);
    return horizon.cutoff;
}

}  // namespace bx
