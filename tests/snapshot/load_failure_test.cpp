// Loads with every allocation failing in turn (and with every allocation
// from some point on failing): a load that lost any allocation is never put
// in force, the snapshot in force stays exactly as it was, nobody is
// revoked, and nothing leaks; a load without a failure is the full load.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "snapshot/permission_snapshot.h"
#include "snapshot/snapshot_lookup.h"
#include "snapshot_files.h"
#include "util/alloc.h"

namespace {

using snapshot_test::items;

using snapshot_test::scan_first;

// Resetting in TearDown keeps an injected allocation failure from carrying over into later tests
// when an assertion stops this one early.
class LoadFailureTest : public ::testing::Test {
protected:
    void TearDown() override { bx::alloc_testing::reset(); }
};

TEST_F(LoadFailureTest, EveryAllocationFailingInTurn) {
    // The fixture plus a long line.
    std::string text = snapshot_test::read_file(snapshot_test::fixture("alloc_cases.txt"));
    // The line is extended with " p10000", " p10001" and so on until it reaches at least 5000
    // bytes, so the load must handle a line far longer than the fixture's.
    std::string long_line = "F carol";
    for (int i = 0; long_line.size() < 5000; ++i) long_line += " p" + std::to_string(10000 + i);
    std::string path = snapshot_test::temp_file("alloc_cases.txt");
    snapshot_test::write_file(path, long_line + "\n" + text);
    std::string in_force_path = snapshot_test::temp_file("alloc_in_force.txt");
    snapshot_test::write_file(in_force_path, "F old x\nK A a1\nK B b1\nTS \n");
    const char* users[] = {"alice", "bob", "carol", "old", "plugin_key_one", "plugin_key_two", "zed"};

    // The reference runs the same two loads with no injected failure; every run that completes
    // must match its tables and its revoked list.
    snapshot_test::owned_snapshot full;
    bx::load_snapshot(full.snapshot, in_force_path.c_str(), nullptr);
    snapshot_test::owned_list full_revoked;
    bx::load_snapshot(full.snapshot, path.c_str(), &full_revoked.list);
    ASSERT_EQ(items(full_revoked.list), std::vector<std::string>({"A", "B"}));

    // The first pass fails only the n-th allocation; the second fails the n-th and every one after
    // it.
    for (bool persistent : {false, true}) {
        bool completed = false;
        // The loop stops at the first n the reload never reaches, which is the first run without
        // an injected failure; 10000 caps the search.
        for (long n = 1; !completed && n < 10000; ++n) {
            std::string name = std::string(persistent ? "from" : "at") + " allocation " + std::to_string(n);
            // The count is taken outside the inner scope, so the snapshot and list destructors
            // have run before the leak check below.
            long live_before = bx::alloc_testing::live_blocks();
            {
                snapshot_test::owned_snapshot owned;
                bx::load_snapshot(owned.snapshot, in_force_path.c_str(), nullptr);
                // The in-force state is captured before the failure is armed, so that a failed
                // reload can be compared with it.
                const std::string in_force = snapshot_test::dump_tables(owned.snapshot) +
                                             snapshot_test::dump_key_list(owned.snapshot);
                snapshot_test::owned_list revoked;
                // Only the reload is exposed to the failure; the start-up load above ran without
                // it.
                bx::alloc_testing::fail_at(n, persistent);
                const bool loaded = bx::load_snapshot(owned.snapshot, path.c_str(), &revoked.list);
                // Whether a failure was injected is read before reset, and the dumps and lookups
                // below run after reset.
                completed = !bx::alloc_testing::failure_injected();
                bx::alloc_testing::reset();

                const bx::permission_snapshot& s = owned.snapshot;
                EXPECT_EQ(loaded, completed) << name;
                if (completed) {
                    EXPECT_EQ(snapshot_test::dump_tables(s), snapshot_test::dump_tables(full.snapshot)) << name;
                    EXPECT_EQ(items(revoked.list), items(full_revoked.list)) << name;
                } else {
                    EXPECT_EQ(snapshot_test::dump_tables(s) + snapshot_test::dump_key_list(s), in_force) << name;
                    EXPECT_EQ(revoked.list.count, 0) << name;
                }
                // Whether the load completed or not, each indexed lookup must return the same
                // record as a plain scan of the table.
                for (const char* user : users) {
                    EXPECT_EQ(bx::find_user_grants(s, user), scan_first(s, s.grants, user)) << name << " " << user;
                    EXPECT_EQ(bx::find_key_topics(s, user), scan_first(s, s.key_topics_table, user))
                        << name << " " << user;
                }
            }
            // By now owned and revoked have released everything, so any extra live block was
            // allocated by the load and never freed.
            EXPECT_EQ(bx::alloc_testing::live_blocks(), live_before) << name << " leaks";
        }
        EXPECT_TRUE(completed) << "a run without an injected failure was reached";
    }
}

}  // namespace
