// Loads with every allocation failing in turn (and with every allocation
// from some point on failing): the load ends in a consistent state that
// holds a part of what a full load holds, lookups still give the scan's
// answers, and nothing leaks.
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

// Whether `part` can be had from `whole` by leaving items out.
bool is_subsequence(const std::vector<std::string>& part, const std::vector<std::string>& whole) {
    size_t at = 0;
    for (const std::string& item : whole) {
        if (at < part.size() && part[at] == item) ++at;
    }
    return at == part.size();
}

bool field_fits(const char* part, const char* whole) {
    return part == nullptr || (whole != nullptr && std::strcmp(part, whole) == 0);
}

// A record with the snapshot its texts are in.
struct in_snapshot {
    const bx::permission_snapshot& snapshot;
    const char* text(bx::text_offset offset) const { return bx::table_text(snapshot, offset); }
    const char* key_text(bx::text_offset offset) const { return bx::key_text(snapshot, offset); }
};

bool record_fits(in_snapshot p, const bx::user_grants& part, in_snapshot w, const bx::user_grants& whole) {
    return field_fits(p.text(part.username), w.text(whole.username)) &&
           is_subsequence(items(bx::grants_of(p.snapshot, part)), items(bx::grants_of(w.snapshot, whole))) &&
           is_subsequence(items(bx::exclusions_of(p.snapshot, part)), items(bx::exclusions_of(w.snapshot, whole)));
}
bool record_fits(in_snapshot p, const bx::access_rule& part, in_snapshot w, const bx::access_rule& whole) {
    return part.access == whole.access && part.is_public == whole.is_public &&
           field_fits(p.text(part.filter), w.text(whole.filter)) &&
           field_fits(p.text(part.grant_template), w.text(whole.grant_template));
}
bool record_fits(in_snapshot p, const bx::key_topics& part, in_snapshot w, const bx::key_topics& whole) {
    return field_fits(p.text(part.username), w.text(whole.username)) &&
           is_subsequence(items(bx::topics_of(p.snapshot, part)), items(bx::topics_of(w.snapshot, whole)));
}
bool record_fits(in_snapshot p, const bx::credential_key& part, in_snapshot w, const bx::credential_key& whole) {
    return field_fits(p.key_text(part.username), w.key_text(whole.username)) &&
           field_fits(p.key_text(part.key), w.key_text(whole.key));
}

// Every record of `part` fits a record of `whole`, in order.
template <class Record>
bool table_fits(const bx::permission_snapshot& part_snapshot, const bx::record_table<Record>& part,
                const bx::permission_snapshot& whole_snapshot, const bx::record_table<Record>& whole) {
    if (part.count > part.capacity || (part.count > 0 && part.records == nullptr)) return false;
    int32_t at = 0;
    for (int32_t i = 0; i < part.count; ++i) {
        while (at < whole.count &&
               !record_fits({part_snapshot}, part.records[i], {whole_snapshot}, whole.records[at])) {
            ++at;
        }
        if (at == whole.count) return false;
        ++at;
    }
    return true;
}

using snapshot_test::scan_first;

class LoadFailureTest : public ::testing::Test {
protected:
    void TearDown() override { bx::alloc_testing::reset(); }
};

TEST_F(LoadFailureTest, EveryAllocationFailingInTurn) {
    // The fixture plus a long line.
    std::string text = snapshot_test::read_file(snapshot_test::fixture("alloc_cases.txt"));
    std::string long_line = "F carol";
    for (int i = 0; long_line.size() < 5000; ++i) long_line += " p" + std::to_string(10000 + i);
    std::string path = snapshot_test::temp_file("alloc_cases.txt");
    snapshot_test::write_file(path, long_line + "\n" + text);
    std::string in_force_path = snapshot_test::temp_file("alloc_in_force.txt");
    snapshot_test::write_file(in_force_path, "F old x\nK A a1\nK B b1\nTS \n");
    const std::vector<std::string> in_force_users = {"A", "B"};
    const char* users[] = {"alice", "bob", "carol", "old", "plugin_key_one", "plugin_key_two", "zed"};

    snapshot_test::owned_snapshot full;
    bx::load_snapshot(full.snapshot, in_force_path.c_str(), nullptr);
    snapshot_test::owned_list full_revoked;
    bx::load_snapshot(full.snapshot, path.c_str(), &full_revoked.list);
    ASSERT_EQ(items(full_revoked.list), std::vector<std::string>({"A", "B"}));

    bool saw_failed_index = false;
    for (bool persistent : {false, true}) {
        bool completed = false;
        for (long n = 1; !completed && n < 10000; ++n) {
            std::string name = std::string(persistent ? "from" : "at") + " allocation " + std::to_string(n);
            long live_before = bx::alloc_testing::live_blocks();
            {
                snapshot_test::owned_snapshot owned;
                bx::load_snapshot(owned.snapshot, in_force_path.c_str(), nullptr);
                snapshot_test::owned_list revoked;
                bx::alloc_testing::fail_at(n, persistent);
                bx::load_snapshot(owned.snapshot, path.c_str(), &revoked.list);
                completed = !bx::alloc_testing::failure_injected();
                bx::alloc_testing::reset();

                const bx::permission_snapshot& s = owned.snapshot;
                EXPECT_TRUE(table_fits(s, s.grants, full.snapshot, full.snapshot.grants)) << name;
                EXPECT_TRUE(table_fits(s, s.rules, full.snapshot, full.snapshot.rules)) << name;
                EXPECT_TRUE(table_fits(s, s.key_topics_table, full.snapshot, full.snapshot.key_topics_table)) << name;
                EXPECT_TRUE(s.key_list_loaded) << name;
                EXPECT_TRUE(is_subsequence(items(revoked.list), in_force_users)) << name;
                if (n <= 2) {
                    // No block (its header, then its bytes): as an empty
                    // file, so the key list stays.
                    EXPECT_EQ(s.grants.count + s.rules.count + s.key_topics_table.count, 0) << name;
                    EXPECT_EQ(snapshot_test::dump_key_list(s), "loaded; A=a1; B=b1") << name;
                    EXPECT_TRUE(revoked.list.count == 0) << name;
                } else {
                    EXPECT_TRUE(table_fits(s, s.key_list, full.snapshot, full.snapshot.key_list)) << name;
                }
                if (s.grants_index.failed || s.key_topics_index.failed) saw_failed_index = true;
                for (const char* user : users) {
                    EXPECT_EQ(bx::find_user_grants(s, user), scan_first(s, s.grants, user)) << name << " " << user;
                    EXPECT_EQ(bx::find_key_topics(s, user), scan_first(s, s.key_topics_table, user))
                        << name << " " << user;
                }
                if (completed) {
                    EXPECT_EQ(snapshot_test::dump_tables(s), snapshot_test::dump_tables(full.snapshot)) << name;
                    EXPECT_EQ(items(revoked.list), items(full_revoked.list)) << name;
                }
            }
            EXPECT_EQ(bx::alloc_testing::live_blocks(), live_before) << name << " leaks";
        }
        EXPECT_TRUE(completed) << "a run without an injected failure was reached";
    }
    EXPECT_TRUE(saw_failed_index) << "some run exercised the lookups without an index";
}

}  // namespace
