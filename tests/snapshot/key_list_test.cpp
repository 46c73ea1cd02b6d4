// The credential key list: when a load replaces it, and which usernames the
// comparison with the list in force reports as revoked.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "snapshot/permission_snapshot.h"
#include "snapshot/snapshot_build.h"
#include "snapshot_files.h"
#include "util/alloc.h"

namespace {

using snapshot_test::dump_key_list;
using snapshot_test::items;

class KeyListTest : public snapshot_test::owned_snapshot_test {
protected:
    // Loads `text` as a reload (with a revoked list) or as start-up (none);
    // returns the reported usernames.
    std::vector<std::string> load(const std::string& text, bool with_revoked = true) {
        std::string path = snapshot_test::temp_file("keys.txt");
        snapshot_test::write_file(path, text);
        snapshot_test::owned_list revoked;
        bx::load_snapshot(owned_.snapshot, path.c_str(), with_revoked ? &revoked.list : nullptr);
        return items(revoked.list);
    }
};

using names = std::vector<std::string>;

TEST_F(KeyListTest, ComparisonWithTheListInForce) {
    struct compare_case {
        const char* name;
        std::string in_force;   // loaded first, as at start-up
        std::string reload;
        names reported;
        std::string key_list_after;
    };
    const std::string a_and_b = "K A a1\nK B b1\nTS \n";
    const compare_case cases[] = {
        {"A same, C new, B gone: B only", a_and_b, "K A a1\nK C c1\nTS \n", {"B"},
         "loaded; A=a1; C=c1"},
        {"A changed, C new, B gone: A and B", a_and_b, "K A a2\nK C c1\nTS \n", {"A", "B"},
         "loaded; A=a2; C=c1"},
        {"TS without K lines reports everyone", a_and_b, "TS \n", {"A", "B"}, "loaded"},
        {"only the first new record of a user counts", a_and_b, "K A a2\nK A a1\nK B b1\nTS \n",
         {"A"}, "loaded; A=a2; A=a1; B=b1"},
        {"unchanged keys report nobody", a_and_b, "TS at the top\nK B b1\nK A a1\n", {},
         "loaded; B=b1; A=a1"},
        {"K lines without TS are discarded", a_and_b, "K A a2\nK C c1\n", {},
         "loaded; A=a1; B=b1"},
        {"a user held twice in force is compared per record", "K A a1\nK A a2\nTS \n",
         "K A a1\nTS \n", {"A"}, "loaded; A=a1"},
        {"key compared byte for byte", a_and_b, "K A A1\nK B b1\nTS \n", {"A"},
         "loaded; A=A1; B=b1"},
        {"K without a key is ignored, so its user is gone", a_and_b, "K A\nK B b1\nTS \n", {"A"},
         "loaded; B=b1"},
        {"extra tokens on a K line are ignored", a_and_b, "K A a1 extra\nK B b1\nTS \n", {},
         "loaded; A=a1; B=b1"},
        {"the first TS file reports nothing", "K A a1\n", "K B b1\nTS \n", {}, "loaded; B=b1"},
        {"TS several times", a_and_b, "TS \nK A a1\nTS \nK B b1\nTS \n", {}, "loaded; A=a1; B=b1"},
        {"\"TS\" without a space is no mark", a_and_b, "K A a9\nTS\n", {}, "loaded; A=a1; B=b1"},
    };
    for (const compare_case& c : cases) {
        bx::free_key_list(owned_.snapshot);
        EXPECT_EQ(load(c.in_force, false), names{}) << c.name << ": the start-up load reports nothing";
        EXPECT_EQ(load(c.reload), c.reported) << c.name;
        EXPECT_EQ(dump_key_list(owned_.snapshot), c.key_list_after) << c.name;
    }
}

TEST_F(KeyListTest, StartUpLoadNeverReports) {
    load("K A a1\nTS \n");
    EXPECT_EQ(load("K C c1\nTS \n", false), names{});
    EXPECT_EQ(dump_key_list(owned_.snapshot), "loaded; C=c1") << "it still installs the list";
}

TEST_F(KeyListTest, NoListInForceReportsNothing) {
    EXPECT_EQ(load("K A a1\nTS \n"), names{});
    EXPECT_EQ(load("TS \n"), names{"A"});
    EXPECT_EQ(load("K A a1\nTS \n"), names{}) << "an empty list in force is still a loaded list";
}

struct comparison_case {
    const char* name;
    std::vector<bx::credential_key> old_keys;
    std::vector<bx::credential_key> new_keys;
    names reported;
};

// The texts the hand-built records of the cases name by offset: "A" at 1,
// "B" at 3, "k1" at 5, "k2" at 8.
constexpr char case_texts[] = "_A\0B\0k1\0k2";
constexpr bx::text_offset a = 1, b = 3, k1 = 5, k2 = 8, absent = bx::no_text;

// Compares the lists of each case through an index of the new list and by
// scanning it; both must report the case's usernames.
void expect_reports(const std::vector<comparison_case>& cases) {
    for (const comparison_case& c : cases) {
        std::vector<bx::credential_key> old_keys = c.old_keys, new_keys = c.new_keys;
        bx::record_table<bx::credential_key> old_table{old_keys.data(),
                                                       static_cast<int32_t>(old_keys.size()),
                                                       static_cast<int32_t>(old_keys.size())};
        bx::record_table<bx::credential_key> new_table{new_keys.data(),
                                                       static_cast<int32_t>(new_keys.size()),
                                                       static_cast<int32_t>(new_keys.size())};
        bx::username_index index{};
        for (int32_t i = 0; i < new_table.count; ++i) bx::index_username(index, new_table.records, case_texts, i);
        for (bool indexed : {true, false}) {
            snapshot_test::owned_list revoked;
            bx::report_changed_keys(old_table, case_texts, new_table, case_texts, indexed ? index : bx::username_index{},
                                   revoked.list);
            EXPECT_EQ(items(revoked.list), c.reported) << c.name << (indexed ? " (indexed)" : " (scanned)");
        }
        bx::release_username_index(index);
    }
}

// Absent fields never come from a load, so these records are built by
// hand: an absent key on either side is a changed key, and a record without
// a username is never matched nor reported.
TEST_F(KeyListTest, AbsentFieldsInTheComparison) {
    expect_reports({
        {"old key absent", {{a, absent}}, {{a, k1}}, {"A"}},
        {"new key absent", {{a, k1}}, {{a, absent}}, {"A"}},
        {"both keys absent", {{a, absent}}, {{a, absent}}, {"A"}},
        {"old username absent is passed over", {{absent, k1}, {b, k1}}, {{b, k1}}, {}},
        {"new username absent matches nobody", {{a, k1}}, {{absent, k1}, {a, k1}}, {}},
        {"only a nameless new record", {{a, k1}}, {{absent, k1}}, {"A"}},
    });
}

// A record standing under the same name at the same position in both lists
// is compared with the first new namesake, which may stand earlier.
TEST_F(KeyListTest, SamePositionIsNotTheFirstNamesakeWhenANameRepeats) {
    expect_reports({
        {"same order, same keys", {{a, k1}, {b, k2}}, {{a, k1}, {b, k2}}, {}},
        {"same order, one key changed", {{a, k1}, {b, k2}}, {{a, k1}, {b, k1}}, {"B"}},
        {"an earlier new namesake with another key", {{b, k1}, {a, k1}}, {{a, k2}, {a, k1}}, {"B", "A"}},
        {"the old list holds a name twice", {{a, k1}, {a, k2}}, {{a, k1}, {a, k2}}, {"A"}},
        {"order changed", {{a, k1}, {b, k2}}, {{b, k2}, {a, k1}}, {}},
        {"new list shorter", {{a, k1}, {b, k2}}, {{a, k1}}, {"B"}},
    });
}

TEST_F(KeyListTest, LargeListsCompareInOrder) {
    std::string in_force, reload;
    names expected;
    for (int i = 0; i < 5000; ++i) {
        std::string user = "user" + std::to_string(i);
        in_force += "K " + user + " key" + std::to_string(i) + "\n";
        if (i % 7 == 0) {
            expected.push_back(user);  // gone
        } else if (i % 5 == 0) {
            reload += "K " + user + " changed\n";
            expected.push_back(user);
        } else {
            reload += "K " + user + " key" + std::to_string(i) + "\n";
        }
    }
    load(in_force + "TS \n", false);
    EXPECT_EQ(load(reload + "TS \n"), expected);
}

}  // namespace
