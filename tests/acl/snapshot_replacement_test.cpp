// A snapshot replaced by a rename with the size and the modification time
// of the file it replaces, through the broker entry points: the grant it
// removes is denied and the user whose key changed is disconnected, whether
// the file replaced was read at start-up or by a reload.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "access_world.h"
#include "support/fake_broker.h"
#include "support/snapshot_file.h"
#include "support/test_clock.h"

namespace {

using namespace acl_test;

class SnapshotReplacementTest : public access_world {};

const char* const private_log = "brixalert/0a1b2c3d/logs/private/x";
const char* const status_topic = "brixview/0a1b2c3d/status";

std::vector<std::string> kicked_users() {
    std::vector<std::string> out;
    for (const bx_test::kick_call& call : bx_test::kicks()) out.push_back(call.username);
    return out;
}

TEST_F(SnapshotReplacementTest, KeepingSizeAndTimeStillTakesEffect) {
    // alice's grant goes and ops's key changes; both files have one size.
    const std::string before = "TS 1\nK ops k1\nF alice *\nF ops *\n";
    const std::string after = "TS 1\nK ops k2\nF alice x\nF ops *\n";
    ASSERT_EQ(before.size(), after.size());
    for (const bool after_a_reload : {false, true}) {
        SCOPED_TRACE(after_a_reload ? "after a reload" : "after start-up");
        // Logins count from this calendar time; the reload's file is of a
        // later time, so sessions from before the replacement are older.
        bx_test::test_clock clock(1000000, 1800000050);
        bx_test::reset_fake_broker();
        add_account("alice", {.features = "*", .topic_id = "A1"});
        add_account("ops", {.features = "*", .topic_id = "O1"});
        start(before);
        if (after_a_reload) {
            rewrite_snapshot(before, 1800000100);
            clock.advance_tick(2001);
            struct mosquitto* alice = login(1, "alice");
            struct mosquitto* ops = login(2, "ops");
            EXPECT_EQ(check_access(alice, rd, private_log), allowed);
            EXPECT_EQ(check_access(ops, rd, status_topic), allowed);
            ASSERT_TRUE(bx_test::replace_keeping_time(snapshot_path_, after));
            clock.advance_tick(2001);
            EXPECT_EQ(check_access(alice, rd, private_log), denied) << "the grant removed";
            EXPECT_EQ(kicked_users(), std::vector<std::string>{"ops"});
            EXPECT_EQ(check_access(ops, rd, status_topic), denied) << "ops's session dropped";
        } else {
            // Replaced before the first poll, which the first login makes.
            ASSERT_TRUE(bx_test::replace_keeping_time(snapshot_path_, after));
            struct mosquitto* alice = login(1, "alice");
            EXPECT_EQ(check_access(alice, rd, private_log), denied) << "the grant removed";
        }
        stop();
    }
}

}  // namespace
