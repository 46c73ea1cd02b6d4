// The logins in flight on their own: which logins a revocation reaches,
// entries reused and the storage handed out again once none is in flight,
// tickets that name no login, and memory running out at registration.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "session/logins_in_flight.h"
#include "util/alloc.h"

namespace {

// Frees the logins in flight when the holder leaves scope, so each test releases its storage even
// when an ASSERT stops it early.
struct logins_holder {
    bx::logins_in_flight logins{};
    ~logins_holder() { bx::free_logins_in_flight(logins); }
};

TEST(LoginsInFlight, RevocationReachesOnlyItsUsersLoginsFromBeforeIt) {
    logins_holder held;
    struct login_case {
        const char* username;
        int64_t start_time;
        // What end_login must return: true when the revocation left the login alone.
        bool kept;  // after a revocation of "alice" at 100
    };
    // A revocation of "alice" at 100 reaches her logins started at 99 and at 100 but not at 101,
    // and the name must match exactly: "alicea" and "Alice" are kept.
    const login_case cases[] = {
        {"alice", 99, false}, {"alice", 100, false}, {"alice", 101, true},
        {"bob", 50, true},    {"alicea", 50, true},  {"Alice", 50, true},
    };
    std::vector<bx::login_ticket> tickets;
    for (const login_case& c : cases) {
        bx::login_ticket ticket{};
        ASSERT_TRUE(bx::begin_login(held.logins, c.username, c.start_time, &ticket));
        tickets.push_back(ticket);
    }
    // Every login is begun before the revocation, so all six are in flight when it arrives.
    bx::note_revocation(held.logins, "alice", 100);
    for (size_t i = 0; i < tickets.size(); ++i) {
        EXPECT_EQ(bx::end_login(held.logins, tickets[i]), cases[i].kept)
            << cases[i].username << " from " << cases[i].start_time;
    }
    EXPECT_EQ(held.logins.active, 0);
    EXPECT_EQ(held.logins.count, 0) << "no login in flight: every entry is free again";
}

TEST(LoginsInFlight, EntriesAreReusedAndStaleTicketsNameNoLogin) {
    logins_holder held;
    bx::login_ticket first{}, second{}, third{};
    ASSERT_TRUE(bx::begin_login(held.logins, "a", 1, &first));
    ASSERT_TRUE(bx::begin_login(held.logins, "b", 1, &second));
    EXPECT_TRUE(bx::end_login(held.logins, first));
    EXPECT_FALSE(bx::end_login(held.logins, first)) << "a ticket ends its login once";
    ASSERT_TRUE(bx::begin_login(held.logins, "c", 1, &third));
    // A second login would take a new entry, so matching slots show that the entry freed by the
    // first ticket was reused.
    EXPECT_EQ(third.slot, first.slot) << "the freed entry is taken again";
    EXPECT_FALSE(bx::end_login(held.logins, first)) << "the old ticket does not name the new login";
    bx::note_revocation(held.logins, "a", 5);
    EXPECT_TRUE(bx::end_login(held.logins, third)) << "a revocation of a login that ended reaches nobody";
    EXPECT_TRUE(bx::end_login(held.logins, second));
    // Tickets that were never handed out, one with a negative slot, end nothing and return false.
    EXPECT_FALSE(bx::end_login(held.logins, bx::login_ticket{-1, 0}));
    EXPECT_FALSE(bx::end_login(held.logins, bx::login_ticket{7, 1}));
    // Capacity is kept so that 100 begin-and-end rounds can show they reuse an entry instead of
    // growing.
    const int32_t capacity = held.logins.capacity;
    for (int round = 0; round < 100; ++round) {
        bx::login_ticket ticket{};
        ASSERT_TRUE(bx::begin_login(held.logins, "d", 1, &ticket));
        ASSERT_TRUE(bx::end_login(held.logins, ticket));
    }
    EXPECT_EQ(held.logins.capacity, capacity) << "logins one after another need no more room";
}

TEST(LoginsInFlight, RegistrationThatCannotGrowFails) {
    logins_holder held;
    const long live = bx::alloc_testing::live_blocks();
    // The next allocation fails, so the first registration cannot make room; it must fail without
    // leaving a login active or a block allocated.
    bx::alloc_testing::fail_at(1);
    bx::login_ticket ticket{};
    EXPECT_FALSE(bx::begin_login(held.logins, "a", 1, &ticket));
    bx::alloc_testing::reset();
    EXPECT_EQ(held.logins.active, 0);
    EXPECT_EQ(bx::alloc_testing::live_blocks(), live);
    ASSERT_TRUE(bx::begin_login(held.logins, "a", 1, &ticket));
    EXPECT_TRUE(bx::end_login(held.logins, ticket));
}

}  // namespace
