// The session table used from several threads at once, as broker threads
// log in, check and refuse clients: every hold of sessions_lock leaves the
// records and the index agreeing.
#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "plugin/plugin_state.h"
#include "session/session_fixture.h"
#include "session/session_scan.h"
#include "session/session_table.h"
#include "support/plugin_harness.h"

namespace {

using bx::g_plugin;
using bx_test::handle;

// Each test runs against a plugin set up by init_plugin with these options and released by
// cleanup_plugin, which TearDown calls even when an assertion in the test has failed.
class SessionThreadsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(bx_test::init_plugin({{"server_id", "0a1b2c3d"},
                                        {"snapshot_path", "/nonexistent/bx_snapshot.txt"}}),
                  0);
    }
    void TearDown() override { bx_test::cleanup_plugin(); }
};

TEST_F(SessionThreadsTest, ConcurrentLoginsChecksAndDropsKeepTheTableConsistent) {
    constexpr int threads = 4;
    constexpr uintptr_t clients = 64;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        // Each worker seeds its own generator with t + 1, so each thread's sequence of actions is
        // repeatable even though how the threads interleave is not.
        workers.emplace_back([t] {
            std::mt19937 rng(static_cast<uint32_t>(t) + 1);
            bx::session_copy copy{};
            for (int i = 0; i < 3000; ++i) {
                // Only 64 handles are drawn from, so the four threads keep working on the same
                // clients.
                const void* client = handle(rng() % clients);
                // Of the five outcomes, 0 logs in, 1 drops, 2 refuses a user, and 3 and 4 both
                // copy and stamp, so copying is twice as frequent as each other action.
                switch (rng() % 5) {
                    case 0: {
                        // Cases 0 and 2 take sessions_lock around their calls; cases 1 and the
                        // default call the helpers without taking it here.
                        bx::lock_guard hold(g_plugin.sessions_lock);
                        bx_test::log_in(g_plugin.sessions, client, "u" + std::to_string(rng() % 4));
                        break;
                    }
                    case 1: bx_test::drop_session(client); break;
                    case 2: {
                        bx::lock_guard hold(g_plugin.sessions_lock);
                        const std::string user = "u" + std::to_string(rng() % 4);
                        // The check and the drop share one hold of the lock, so no log-in by
                        // another thread can come between them.
                        if (bx::has_session_logged_in_by(g_plugin.sessions, user.c_str(), 100)) {
                            bx::drop_user_sessions(g_plugin.sessions, user.c_str());
                        }
                        break;
                    }
                    default: bx_test::copy_and_stamp_session(client, {}, copy); break;
                }
            }
        });
    }
    // All workers are joined first, so nothing changes the table while it is checked.
    for (std::thread& worker : workers) worker.join();

    bx::lock_guard hold(g_plugin.sessions_lock);
    const bx::session_table& table = g_plugin.sessions;
    // A set insert returns false in .second for a value already present, so two in-use records
    // with the same last_use fail here.
    std::set<uint64_t> stamps;
    for (int32_t i = 0; i < table.count; ++i) {
        if (table.records[i].in_use) {
            EXPECT_TRUE(stamps.insert(table.records[i].last_use).second) << "record " << i;
        }
    }
    for (uintptr_t c = 0; c < clients; ++c) {
        const int32_t scanned = bx::scan_for_client(table, handle(c));
        bx::client_session* found = bx::find_session(g_plugin.sessions, handle(c));
        // A client with no session must give nullptr from find_session and -1 from the scan;
        // otherwise both must name the same record position.
        EXPECT_EQ(found == nullptr ? -1 : static_cast<int32_t>(found - table.records), scanned)
            << "client " << c;
    }
    EXPECT_NE(table.index, nullptr);
    // The test expects the record count never to exceed the number of distinct client handles
    // used.
    EXPECT_LE(table.count, static_cast<int32_t>(clients));
}

}  // namespace
