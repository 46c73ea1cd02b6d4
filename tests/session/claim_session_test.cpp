// claim_session: the client's own record, the lowest free record, growth,
// and least-recently-used eviction when the table is full or cannot grow.
#include <gtest/gtest.h>

#include <vector>

#include "session/session_fixture.h"
#include "session/session_table.h"
#include "util/alloc.h"

namespace {

using bx_test::handle;
using bx_test::log_in;

class ClaimSessionTest : public ::testing::Test {
protected:
    void SetUp() override { live_before_ = bx::alloc_testing::live_blocks(); }
    void TearDown() override {
        bx::alloc_testing::reset();
        bx::free_session_table(table_);
        EXPECT_EQ(bx::alloc_testing::live_blocks(), live_before_) << "the table leaked";
    }
    int32_t claim_index(const void* client) {
        bx::client_session* record = bx::claim_session(table_, client);
        return record == nullptr ? -1 : static_cast<int32_t>(record - table_.records);
    }

    bx::session_table table_{};
    long live_before_ = 0;
};

TEST_F(ClaimSessionTest, FirstLoginCreatesRecordZeroAndNewClientsGrowTheTable) {
    for (int32_t i = 0; i < 20; ++i) {
        EXPECT_EQ(log_in(table_, handle(i), "user"), i) << "client " << i;
        EXPECT_EQ(table_.count, i + 1) << "client " << i;
    }
    EXPECT_EQ(table_.capacity, 32);
    EXPECT_EQ(table_.use_counter, 20u);
}

TEST_F(ClaimSessionTest, OwnRecordIsRefilledAheadOfALowerFreeRecord) {
    const char* users[] = {"u0", "u1", "u2", "u3"};
    for (int32_t i = 0; i < 4; ++i) log_in(table_, handle(i), users[i]);
    bx::drop_user_sessions(table_, "u0");

    EXPECT_EQ(claim_index(handle(2)), 2);
    EXPECT_EQ(log_in(table_, handle(2), "again"), 2);
    EXPECT_EQ(table_.count, 4);
}

TEST_F(ClaimSessionTest, LowestFreeRecordIsReusedBeforeGrowing) {
    const char* users[] = {"u0", "u1", "u2", "u3", "u4"};
    for (int32_t i = 0; i < 5; ++i) log_in(table_, handle(i), users[i]);
    bx::drop_user_sessions(table_, "u3");
    bx::drop_user_sessions(table_, "u1");

    EXPECT_EQ(log_in(table_, handle(10), "new"), 1);
    EXPECT_EQ(log_in(table_, handle(11), "new"), 3);
    EXPECT_EQ(table_.count, 5) << "free records are used before the table grows";
    EXPECT_EQ(log_in(table_, handle(12), "new"), 5);
    EXPECT_EQ(table_.count, 6);
}

TEST_F(ClaimSessionTest, ClaimedRecordLeftUnfilledStaysFree) {
    log_in(table_, handle(0), "u0");
    EXPECT_EQ(claim_index(handle(1)), 1);
    EXPECT_EQ(bx::find_session(table_, handle(1)), nullptr);
    EXPECT_EQ(claim_index(handle(2)), 1) << "the unfilled record is still the lowest free one";
    EXPECT_EQ(table_.count, 2);
}

TEST_F(ClaimSessionTest, FullTableEvictsTheLeastRecentlyUsedSession) {
    std::vector<uint64_t> stamps(bx::max_session_records);
    for (size_t i = 0; i < stamps.size(); ++i) stamps[i] = i + 1;
    bx_test::build_table(table_, stamps.data(), bx::max_session_records);
    table_.use_counter = stamps.size();

    // Record 0 holds the oldest stamp but its client keeps being checked.
    bx::stamp_session(table_, *bx::find_session(table_, handle(1)));

    EXPECT_EQ(claim_index(handle(999999)), 1);
    EXPECT_EQ(table_.count, bx::max_session_records) << "the table never passes its limit";
    EXPECT_EQ(table_.capacity, bx::max_session_records);
}

TEST_F(ClaimSessionTest, FailedGrowthEvictsTheSmallestStamp) {
    struct eviction_case {
        const char* name;
        std::vector<uint64_t> stamps;
        int32_t evicted;
    };
    const eviction_case cases[] = {
        {"stamps 7, 5, 9", {7, 5, 9}, 1},
        {"one record", {4}, 0},
        {"equal stamps go to the lowest index", {8, 3, 3}, 1},
        {"unsigned comparison", {UINT64_MAX, 2, 1ull << 63}, 1},
    };
    for (const eviction_case& c : cases) {
        bx_test::build_table(table_, c.stamps.data(), static_cast<int32_t>(c.stamps.size()));
        bx::alloc_testing::fail_at(1, true);
        EXPECT_EQ(claim_index(handle(999)), c.evicted) << c.name;
        bx::alloc_testing::reset();
        EXPECT_EQ(table_.count, static_cast<int32_t>(c.stamps.size())) << c.name;
    }
}

// Stamps given while the index keeps the order: each moves its record to
// the most recent end only when its stamp is the largest; a stamp behind
// the records' own (a counter behind them) or tying one keeps the record
// where (stamp, index) puts it. The whole order shows as the records a
// table that cannot grow gives up, one login at a time.
TEST_F(ClaimSessionTest, StampsKeepTheEvictionOrder) {
    struct order_case {
        const char* name;
        std::vector<uint64_t> stamps;
        uint64_t counter;              // use_counter before the stamps
        std::vector<int32_t> stamped;  // records stamped, in turn
        std::vector<int32_t> evicted;  // in order
    };
    const order_case cases[] = {
        {"no stamps", {10, 20, 30}, 30, {}, {0, 1, 2}},
        {"the oldest stamped", {10, 20, 30}, 30, {0}, {1, 2, 0}},
        {"the newest stamped again", {10, 20, 30}, 30, {2, 2}, {0, 1, 2}},
        {"each stamped in turn", {10, 20, 30}, 30, {1, 0, 2, 1}, {0, 2, 1}},
        {"a counter behind the stamps", {10, 20, 30}, 0, {2}, {2, 0, 1}},
        {"a stamp tying an older record goes after it by index", {7, 5, 9}, 6, {1}, {0, 1, 2}},
        {"a stamp tying the newest goes before it by index", {5, 3, 9}, 8, {0}, {1, 0, 2}},
    };
    for (const order_case& c : cases) {
        const int32_t count = static_cast<int32_t>(c.stamps.size());
        bx_test::build_table(table_, c.stamps.data(), count);
        table_.use_counter = c.counter;
        // A claim of a record's own client builds the index and changes no
        // stamp.
        ASSERT_EQ(claim_index(handle(1)), 0) << c.name;
        ASSERT_NE(table_.index, nullptr) << c.name;
        for (int32_t record : c.stamped) bx::stamp_session(table_, table_.records[record]);
        // The logins that evict are the newest uses.
        table_.use_counter += 1000;
        std::vector<int32_t> evicted;
        bx::alloc_testing::fail_at(1, true);
        for (int32_t i = 0; i < count; ++i) evicted.push_back(log_in(table_, handle(1000 + i), "new"));
        bx::alloc_testing::reset();
        EXPECT_EQ(evicted, c.evicted) << c.name;
    }
}

TEST_F(ClaimSessionTest, EmptyTableThatCannotGrowGivesNone) {
    bx::alloc_testing::fail_at(1, true);
    EXPECT_EQ(bx::claim_session(table_, handle(1)), nullptr);
    bx::alloc_testing::reset();
    EXPECT_EQ(table_.count, 0);
    EXPECT_EQ(table_.records, nullptr);
    EXPECT_EQ(claim_index(handle(1)), 0) << "memory back: the first claim succeeds";
}

}  // namespace
