// The give-up horizon on explicit times: nothing is cut off without enough
// clients found gone; then logins older than the horizon less the answer
// time and its slack are; a few impatient clients do not set the horizon
// for everybody; a flood of clients that leave at once cannot shrink it
// below the floor; the evidence is forgotten after its window; and the
// cutoff never moves back while the horizon stays known.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "session/give_up_horizon.h"

namespace {

constexpr uint64_t base = 1000000;  // monotonic ms at the start of each case

bx::give_up_horizon with_answers(uint64_t answer_ms) {
    bx::give_up_horizon horizon{};
    for (int i = 0; i < 10; ++i) bx::note_exchange_time(horizon, answer_ms);
    return horizon;
}

TEST(GiveUpHorizonTest, CutoffFollowsTheCluesOfClientsFoundGone) {
    struct horizon_case {
        const char* name;
        std::vector<uint64_t> gone_ages;  // each found at `base`
        uint64_t expected_horizon;        // 0: not known
    };
    const horizon_case cases[] = {
        {"no client found gone", {}, 0},
        {"too few found gone", {3000, 3000, 3000}, 0},
        {"enough found gone", {3000, 3100, 3200, 3300}, 3000},
        // A sixteenth of the way up: two short-lived clients among 32 do not count.
        {"a few impatient clients", {500, 700, 3000, 3000, 3000, 3000, 3000, 3000, 3000, 3000, 3000, 3000, 3000, 3000,
                                     3000, 3000, 3000, 3000, 3000, 3000, 3000, 3000, 3000, 3000, 3000, 3000, 3000,
                                     3000, 3000, 3000, 3000, 3000},
         3000},
        // Clients that connect and leave at once, however many.
        {"a flood of clients leaving at once", std::vector<uint64_t>(200, 5), bx::horizon_floor_ms},
    };
    for (const horizon_case& c : cases) {
        SCOPED_TRACE(c.name);
        bx::give_up_horizon horizon = with_answers(1000);
        for (uint64_t age : c.gone_ages) bx::note_client_gone(horizon, age, base);
        const uint64_t cutoff = bx::start_cutoff(horizon, base + 10000);
        EXPECT_EQ(horizon.horizon_ms, c.expected_horizon);
        if (c.expected_horizon == 0) {
            EXPECT_EQ(cutoff, 0u) << "no login is cut off without evidence";
        } else {
            const uint64_t may_wait = c.expected_horizon > 1000 + bx::horizon_margin_ms
                                          ? c.expected_horizon - 1000 - bx::horizon_margin_ms
                                          : 0;
            EXPECT_EQ(cutoff, base + 10000 - may_wait);
        }
    }
}

TEST(GiveUpHorizonTest, AnswerTimeIsAHighQuantileOfTheLastExchanges) {
    bx::give_up_horizon horizon{};
    for (int i = 0; i < 9; ++i) bx::note_exchange_time(horizon, 100);
    bx::note_exchange_time(horizon, 900);
    EXPECT_EQ(horizon.answer_quantile_ms, 900u) << "nine tenths of the way up ten answers";
    // Only the last ones count: 64 quick answers push the slow one out.
    for (int i = 0; i < bx::horizon_samples; ++i) bx::note_exchange_time(horizon, 40);
    EXPECT_EQ(horizon.answer_quantile_ms, 40u);
}

// Each client found gone counts for horizon_window_ms; once fewer than
// horizon_min_samples are left, every login may start again as without
// evidence; evidence that comes back starts a new episode.
TEST(GiveUpHorizonTest, EvidenceIsForgottenAfterItsWindow) {
    bx::give_up_horizon horizon = with_answers(1000);
    for (int i = 0; i < 5; ++i) bx::note_client_gone(horizon, 1500, base + static_cast<uint64_t>(i) * 1000);
    const uint32_t episode = horizon.episode;
    EXPECT_NE(bx::start_cutoff(horizon, base + 1000 + bx::horizon_window_ms), 0u) << "four still in their window";
    EXPECT_EQ(horizon.gone_count, 4);
    EXPECT_EQ(bx::start_cutoff(horizon, base + 1000 + bx::horizon_window_ms + 1), 0u);
    EXPECT_EQ(horizon.horizon_ms, 0u);
    EXPECT_EQ(horizon.gone_count, 3);
    const uint64_t last = base + 4000;
    EXPECT_EQ(bx::start_cutoff(horizon, last + bx::horizon_window_ms + 1), 0u);
    EXPECT_EQ(horizon.gone_count, 0);
    for (int i = 0; i < 4; ++i) bx::note_client_gone(horizon, 2000, last + 40000);
    EXPECT_EQ(horizon.horizon_ms, 2000u);
    EXPECT_NE(horizon.episode, episode);
}

// A horizon that grows does not bring logins once cut off back: the cutoff
// waits until time catches up; one that shrinks moves it forward at once.
TEST(GiveUpHorizonTest, CutoffNeverMovesBackWhileTheHorizonIsKnown) {
    bx::give_up_horizon horizon = with_answers(1000);
    for (int i = 0; i < 4; ++i) bx::note_client_gone(horizon, 2000, base);
    const uint64_t first = bx::start_cutoff(horizon, base + 5000);
    EXPECT_EQ(first, base + 5000 - (2000 - 1000 - bx::horizon_margin_ms));
    // Sixty-four patient clients: the horizon grows to 10 s.
    for (int i = 0; i < bx::horizon_samples; ++i) bx::note_client_gone(horizon, 10000, base + 5000);
    EXPECT_EQ(horizon.horizon_ms, 10000u);
    EXPECT_EQ(bx::start_cutoff(horizon, base + 5000), first);
    EXPECT_EQ(bx::start_cutoff(horizon, base + 9000), first);
    EXPECT_EQ(bx::start_cutoff(horizon, base + 20000), base + 20000 - (10000 - 1000 - bx::horizon_margin_ms));
    // Impatient clients again: the cutoff jumps forward.
    for (int i = 0; i < bx::horizon_samples; ++i) bx::note_client_gone(horizon, 1500, base + 20000);
    EXPECT_EQ(bx::start_cutoff(horizon, base + 20000), base + 20000 - (1500 - 1000 - bx::horizon_margin_ms));
}

}  // namespace
