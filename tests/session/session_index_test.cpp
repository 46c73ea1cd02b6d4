// The indexed session table against the reference model: random sequences
// of logins, claims, checks, refusals and revocations at small and full
// size, with and without failing allocations, comparing every answer and
// the records after each step; and the index surviving and recovering from
// exhausted memory without leaking.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "plugin/plugin_state.h"
#include "session/session_fixture.h"
#include "session/session_model.h"
#include "session/session_table.h"
#include "support/plugin_harness.h"
#include "util/alloc.h"

namespace {

using bx::g_plugin;
using bx_test::handle;

// Runs each operation on the plugin's table and on the model and checks
// that both answer alike.
class table_driver {
public:
    explicit table_driver(uint32_t seed) : rng_(seed) { model_.use_counter = table().use_counter; }

    bx::session_table& table() { return g_plugin.sessions; }
    bx_test::session_model& model() { return model_; }
    std::mt19937& rng() { return rng_; }

    // Without `stamp` the filled record keeps its old last_use, so stamps
    // arrive out of order and tie.
    void log_in(const void* client, const std::string& username, int64_t time,
                bool stamp = true) {
        const int32_t count_before = table().count;
        int32_t slot;
        {
            bx::lock_guard hold(g_plugin.sessions_lock);
            slot = bx_test::log_in(table(), client, username, time, stamp);
        }
        const int32_t expected = model_.claim(client, table().count > count_before);
        if (expected >= 0) model_.fill(expected, client, username, time, stamp);
        EXPECT_EQ(slot, expected) << "login of " << client << " at step " << step_;
    }

    void claim_without_filling(const void* client) {
        const int32_t count_before = table().count;
        int32_t slot;
        {
            bx::lock_guard hold(g_plugin.sessions_lock);
            bx::client_session* record = bx::claim_session(table(), client);
            slot = record == nullptr ? -1 : static_cast<int32_t>(record - table().records);
        }
        EXPECT_EQ(slot, model_.claim(client, table().count > count_before))
            << "claim of " << client << " at step " << step_;
    }

    void check_access(const void* client) {
        bx::session_copy copy{};
        const bool found = bx_test::copy_and_stamp_session(client, {}, copy);
        const int32_t expected = model_.find(client);
        ASSERT_EQ(found, expected >= 0) << "access of " << client << " at step " << step_;
        if (!found) return;
        EXPECT_EQ(copy.username, model_.records[static_cast<size_t>(expected)].username);
        model_.stamp(expected);
    }

    void find(const void* client) {
        int32_t slot;
        {
            bx::lock_guard hold(g_plugin.sessions_lock);
            bx::client_session* record = bx::find_session(table(), client);
            slot = record == nullptr ? -1 : static_cast<int32_t>(record - table().records);
        }
        EXPECT_EQ(slot, model_.find(client)) << "find of " << client << " at step " << step_;
    }

    void refuse(const void* client) {
        bx_test::drop_session(client);
        model_.drop_first(client);
    }

    void revoke(const std::string& username, int64_t time) {
        bool has;
        {
            bx::lock_guard hold(g_plugin.sessions_lock);
            has = bx::has_session_logged_in_by(table(), username.c_str(), time);
            if (has) bx::drop_user_sessions(table(), username.c_str());
        }
        EXPECT_EQ(has, model_.has_session_logged_in_by(username, time))
            << "revocation of " << username << " at " << time << " at step " << step_;
        if (has) model_.drop_user(username);
    }

    // One operation picked at random over `clients` handles and `users`
    // usernames.
    void random_step(uintptr_t clients, uint32_t users = 8) {
        ++step_;
        const void* client = handle(rng_() % clients);
        const std::string user = "u" + std::to_string(rng_() % users);
        const int64_t time = static_cast<int64_t>(rng_() % 40);
        switch (rng_() % 13) {
            case 0: case 1: case 2: case 3: log_in(client, user, time); break;
            case 12: log_in(client, user, time, false); break;
            case 4: claim_without_filling(client); break;
            case 5: case 6: case 7: check_access(client); break;
            case 8: find(client); break;
            case 9: case 10: refuse(client); break;
            default: revoke(user, time); break;
        }
    }

    std::string differences() { return bx_test::compare_with_model(table(), model_); }
    long step() const { return step_; }

private:
    std::mt19937 rng_;
    bx_test::session_model model_;
    long step_ = 0;
};

class SessionIndexTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(bx_test::init_plugin({{"server_id", "0a1b2c3d"},
                                        {"snapshot_path", "/nonexistent/bx_snapshot.txt"}}),
                  0);
        live_before_ = bx_test::live_blocks();
    }
    void TearDown() override {
        bx::alloc_testing::reset();
        bx::free_session_table(g_plugin.sessions);
        EXPECT_EQ(bx_test::live_blocks(), live_before_) << "the table or its index leaked";
        bx_test::cleanup_plugin();
    }
    long live_before_ = 0;
};

// Logs in enough records that the table, and so its bucket count, stays
// through a test's few logins and drops; returns the bucket mask.
int32_t fill_for_a_steady_bucket_count(table_driver& driver) {
    for (uintptr_t i = 0; i < 24; ++i) driver.log_in(handle(100000 + i), "filler", 1);
    return g_plugin.sessions.index != nullptr ? g_plugin.sessions.index->bucket_mask : -1;
}

// `count` client handles that share a bucket no record is in yet, so they
// alone make up its chain.
std::vector<const void*> clients_of_an_empty_bucket(int32_t mask, size_t count) {
    uintptr_t first = 0;
    while (g_plugin.sessions.index->buckets[bx::index_hash_client(handle(first), mask)].slot != bx::no_index_slot) {
        ++first;
    }
    const uint32_t bucket = bx::index_hash_client(handle(first), mask);
    std::vector<const void*> same_bucket;
    for (uintptr_t n = first; same_bucket.size() < count; ++n) {
        if (bx::index_hash_client(handle(n), mask) == bucket) same_bucket.push_back(handle(n));
    }
    return same_bucket;
}

TEST_F(SessionIndexTest, RandomOperationsAnswerAsTheScanModel) {
    for (uint32_t seed : {1u, 2u, 3u}) {
        bx::free_session_table(g_plugin.sessions);
        table_driver driver(seed);
        for (int i = 0; i < 6000 && !HasFailure(); ++i) {
            driver.random_step(300);
            ASSERT_EQ(driver.differences(), "") << "seed " << seed << " step " << driver.step();
            if (g_plugin.sessions.count > 0) {
                ASSERT_NE(g_plugin.sessions.index, nullptr)
                    << "with memory to spare the index is never dropped; seed " << seed
                    << " step " << driver.step();
            }
        }
    }
}

// Thousands of usernames over a table of a few thousand records: users
// share the username index's chains, and revocations (far more often than
// above) must still find exactly each user's sessions.
TEST_F(SessionIndexTest, ManyUsersRevokeAsTheScanModel) {
    for (uint32_t seed : {31u, 32u}) {
        bx::free_session_table(g_plugin.sessions);
        table_driver driver(seed);
        for (int i = 0; i < 3000; ++i) driver.log_in(handle(i), "u" + std::to_string(i % 1500), i % 40);
        ASSERT_EQ(driver.differences(), "") << "seed " << seed;
        for (int i = 0; i < 20000 && !HasFailure(); ++i) {
            if (i % 3 == 0) {
                driver.revoke("u" + std::to_string(driver.rng()() % 1600), static_cast<int64_t>(driver.rng()() % 40));
            } else {
                driver.random_step(4000, 1600);
            }
            if (i % 100 == 0) ASSERT_EQ(driver.differences(), "") << "seed " << seed << " step " << driver.step();
        }
        EXPECT_EQ(driver.differences(), "") << "seed " << seed;
        EXPECT_NE(g_plugin.sessions.index, nullptr) << "with memory to spare the index is never dropped";
    }
}

// Each bucket keeps a copy of its chain's first client: clients whose
// handles share one bucket log in, leave and come back, so the chain's
// head is removed, replaced by a lower slot and taken over by another
// client, and every look-up still answers as the scan, from the index.
TEST_F(SessionIndexTest, ClientsSharingABucketAreFoundAsTheirChainsHeadChanges) {
    table_driver driver(41);
    const int32_t mask = fill_for_a_steady_bucket_count(driver);
    ASSERT_NE(g_plugin.sessions.index, nullptr);
    const std::vector<const void*> same_bucket = clients_of_an_empty_bucket(mask, 3);
    const void* a = same_bucket[0];
    const void* b = same_bucket[1];
    const void* c = same_bucket[2];
    // A look-up the records contradict drops the index and scans, which
    // answers alike: the index must survive every look-up to show it right.
    const auto find_all = [&] {
        for (const void* client : same_bucket) driver.find(client);
        ASSERT_EQ(driver.differences(), "");
        ASSERT_NE(g_plugin.sessions.index, nullptr) << "an index answer was contradicted by the records";
    };
    driver.log_in(b, "ub", 1);
    driver.log_in(a, "ua", 1);
    find_all();
    driver.refuse(b);  // the head leaves
    find_all();
    driver.log_in(c, "uc", 1);  // takes b's lower slot: the new head
    find_all();
    driver.check_access(a);
    driver.check_access(c);
    driver.refuse(a);
    driver.refuse(c);  // the chain is empty
    find_all();
    driver.log_in(a, "ua", 2);
    driver.log_in(b, "ub", 2);
    find_all();
    ASSERT_EQ(g_plugin.sessions.index->bucket_mask, mask) << "the buckets were rebuilt: no shared bucket tested";
}

// Four clients of one bucket logged in in every order and dropped in every
// order, a dropped one logging in again under another username before the
// rest go and one logging in again while in use: the chain's head changes at
// every step, and every look-up answers as the scan, from the index.
TEST_F(SessionIndexTest, ClientsOfOneBucketInEveryOrderOfLoginsAndDropsAreFoundAsTheScan) {
    table_driver driver(43);
    const int32_t mask = fill_for_a_steady_bucket_count(driver);
    ASSERT_NE(g_plugin.sessions.index, nullptr);
    const std::vector<const void*> same_bucket = clients_of_an_empty_bucket(mask, 4);
    const auto find_all = [&](const std::string& when) {
        for (const void* client : same_bucket) driver.find(client);
        ASSERT_EQ(driver.differences(), "") << when;
        ASSERT_NE(g_plugin.sessions.index, nullptr) << when << ": an index answer was contradicted by the records";
    };
    std::vector<int> logins = {0, 1, 2, 3};
    int64_t time = 2;
    do {
        std::vector<int> drops = {0, 1, 2, 3};
        do {
            const std::string when = "logins " + std::to_string(logins[0]) + std::to_string(logins[1]) +
                                     std::to_string(logins[2]) + std::to_string(logins[3]) + ", drops " +
                                     std::to_string(drops[0]) + std::to_string(drops[1]) +
                                     std::to_string(drops[2]) + std::to_string(drops[3]);
            for (int i : logins) {
                driver.log_in(same_bucket[static_cast<size_t>(i)], "u" + std::to_string(i), time);
                ASSERT_NO_FATAL_FAILURE(find_all(when));
            }
            driver.log_in(same_bucket[static_cast<size_t>(logins[0])], "again", time);
            driver.check_access(same_bucket[static_cast<size_t>(drops[3])]);
            ASSERT_NO_FATAL_FAILURE(find_all(when));
            for (size_t d = 0; d < drops.size(); ++d) {
                driver.refuse(same_bucket[static_cast<size_t>(drops[d])]);
                ASSERT_NO_FATAL_FAILURE(find_all(when));
                if (d == 1) {
                    driver.log_in(same_bucket[static_cast<size_t>(drops[0])], "other", time);
                    ASSERT_NO_FATAL_FAILURE(find_all(when));
                    driver.refuse(same_bucket[static_cast<size_t>(drops[0])]);
                    ASSERT_NO_FATAL_FAILURE(find_all(when));
                }
            }
            ++time;
        } while (std::next_permutation(drops.begin(), drops.end()));
    } while (std::next_permutation(logins.begin(), logins.end()));
    ASSERT_EQ(g_plugin.sessions.index->bucket_mask, mask) << "the buckets were rebuilt: no shared bucket tested";
}

TEST_F(SessionIndexTest, RandomOperationsWithFailingAllocationsAnswerAsTheScanModel) {
    for (uint32_t seed : {11u, 12u, 13u}) {
        bx::free_session_table(g_plugin.sessions);
        table_driver driver(seed);
        for (int i = 0; i < 6000 && !HasFailure(); ++i) {
            const uint32_t roll = driver.rng()() % 10;
            if (roll == 0) bx::alloc_testing::fail_at(1 + driver.rng()() % 3);
            if (roll == 1) bx::alloc_testing::fail_at(1 + driver.rng()() % 3, true);
            driver.random_step(300);
            bx::alloc_testing::reset();
            ASSERT_EQ(driver.differences(), "") << "seed " << seed << " step " << driver.step();
        }
    }
}

TEST_F(SessionIndexTest, FullTableEvictsAsTheScanModel) {
    table_driver driver(21);
    bx_test::session_model& model = driver.model();
    {
        bx::lock_guard hold(g_plugin.sessions_lock);
        for (int32_t i = 0; i < bx::max_session_records; ++i) {
            ASSERT_EQ(bx_test::log_in(g_plugin.sessions, handle(i), "u" + std::to_string(i % 8),
                                      i % 40),
                      i);
            model.records.push_back({handle(i), "u" + std::to_string(i % 8), i % 40,
                                     ++model.use_counter, true});
        }
    }
    ASSERT_EQ(driver.differences(), "");
    // Most handles are new, so most logins evict.
    for (int i = 0; i < 1500 && !HasFailure(); ++i) {
        driver.random_step(4 * bx::max_session_records);
        if (i % 250 == 0) ASSERT_EQ(driver.differences(), "") << "step " << driver.step();
    }
    EXPECT_EQ(driver.differences(), "");
    EXPECT_EQ(g_plugin.sessions.count, bx::max_session_records);
}

// Logins across two growths, refusals, revocations and reuse: the scenario
// the failing-allocation loop replays.
void replay_scenario(table_driver& driver) {
    for (int i = 0; i < 40; ++i) driver.log_in(handle(i), "u" + std::to_string(i % 5), i, i % 7 != 0);
    driver.revoke("u1", 100);
    driver.refuse(handle(2));
    for (int i = 0; i < 12; ++i) driver.check_access(handle(i * 3));
    for (int i = 100; i < 140; ++i) driver.log_in(handle(i), "v", 50);
    driver.log_in(handle(5), "again", 60);
    driver.claim_without_filling(handle(200));
    driver.find(handle(200));
    driver.revoke("v", 49);
    driver.revoke("v", 50);
    for (int i = 300; i < 320; ++i) driver.log_in(handle(i), "w", 70);
}

TEST_F(SessionIndexTest, EveryFailingAllocationGivesTheModelsAnswersAndRecovers) {
    for (bool persistent : {false, true}) {
        bool injected = true;
        for (long n = 1; injected && !HasFailure(); ++n) {
            bx::free_session_table(g_plugin.sessions);
            table_driver driver(0);
            bx::alloc_testing::fail_at(n, persistent);
            replay_scenario(driver);
            injected = bx::alloc_testing::failure_injected();
            bx::alloc_testing::reset();
            ASSERT_EQ(driver.differences(), "")
                << "failure at allocation " << n << (persistent ? " onwards" : "");

            // Memory is back: the next claim rebuilds the index.
            driver.log_in(handle(999), "late", 80);
            EXPECT_EQ(driver.differences(), "") << "failure at allocation " << n;
            EXPECT_NE(g_plugin.sessions.index, nullptr) << "failure at allocation " << n;
            bx::free_session_table(g_plugin.sessions);
            EXPECT_EQ(bx_test::live_blocks(), live_before_) << "failure at allocation " << n;
        }
    }
}

}  // namespace
