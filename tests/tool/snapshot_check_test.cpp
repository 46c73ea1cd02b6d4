// What `bx-auth check` finds, line by line, in a file with every kind of
// line the plugin ignores or uses in part, and the users a switch from an
// older file disconnects by the plugin's own key comparison.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tool/loaded_snapshot.h"
#include "tool/snapshot_check.h"
#include "tool_process.h"

namespace {

const char* const flawed_snapshot =
    "# a comment, then an empty line and one of blanks\n"  // 1
    "\n"                                                    // 2
    "  \r\n"                                                // 3
    "F alice logs.* a[b\n"                                  // 4
    "X alice logs.secret x[y\n"                             // 5
    "X nobody logs.*\n"                                     // 6
    "F alice *\n"                                           // 7
    "Q alice x\n"                                           // 8
    "f alice x\n"                                           // 9
    " F alice x\n"                                          // 10
    "F\talice x\n"                                          // 11
    "F \n"                                                  // 12
    "R 1 brixview/+/feed/+\n"                               // 13
    "R 3 brixview/+/feed/+ feed.{1}\n"                      // 14
    "R 1 brixview/+/feed/+ feed.{1}.{2}.{0}\n"              // 15
    "S plugin_key_a brixalert/#\n"                          // 16
    "S plugin_key_a brixview/#\n"                           // 17
    "K alice\n"                                             // 18
    "K alice k1\n"                                          // 19
    "K alice k2\n"                                          // 20
    "TS\n";                                                 // 21

// One expected entry of check_snapshot's result. It holds the file line, whether the whole line is
// ignored (true) or only part of it goes unused (false), and the explanation text, which is
// compared exactly.
struct expected_finding {
    int line;
    bool ignored;
    const char* why;
};

TEST(SnapshotCheck, EveryKindOfLineIgnoredOrUsedInPart) {
    bx_tool::loaded_snapshot snapshot;
    std::string error;
    // The second argument is the older file's path, or nullptr when there is nothing to compare
    // against. The third test passes an older file and reads the users it disconnects through
    // revoked().
    ASSERT_TRUE(snapshot.load(tool_test::write_file("flawed.txt", flawed_snapshot), nullptr, error)) << error;
    // The findings are compared by index, so check_snapshot must report them in ascending line
    // order, one per line.
    const expected_finding expected[] = {
        {4, false, "grant pattern a[b has a '[' without a ']' after it: it matches only its own text"},
        {5, false, "exclusion pattern x[y has a '[' without a ']' after it: it matches only its own text"},
        {6, true, "an X line with no earlier F line of its user"},
        {7, true, "a second F line of alice: only the first counts"},
        {8, true, "an unknown record letter Q"},
        {9, true, "starts with a lower-case letter"},
        {10, true, "starts with a blank"},
        {11, true, "the record letter F is not followed by exactly one space"},
        {12, true, "no username after the record letter"},
        {13, true, "an R line needs access, filter and grant template"},
        {14, true, "access 3 is none of 1, 2, 4, -1: the rule never applies"},
        {15, false, "placeholder {2} names no capture (the filter has 2 '+') and stays as written"},
        {17, true, "a second S line of plugin_key_a: only the first counts"},
        {18, true, "a K line needs a username and a key"},
        {19, true, "a K line in a file without a TS mark: the key list is discarded"},
        {20, true, "a K line in a file without a TS mark: the key list is discarded"},
        {21, true, "TS without one space after it: no TS mark"},
    };
    const std::vector<bx_tool::snapshot_finding> found = bx_tool::check_snapshot(snapshot);
    // The sizes are checked first so that the indexed loop never reads past either array. An extra
    // or missing finding fails here instead of showing up as a run of shifted mismatches.
    ASSERT_EQ(found.size(), std::size(expected));
    for (size_t i = 0; i < found.size(); ++i) {
        EXPECT_EQ(found[i].line, expected[i].line) << i;
        EXPECT_EQ(found[i].ignored, expected[i].ignored) << "line " << expected[i].line;
        EXPECT_EQ(found[i].why, expected[i].why) << "line " << expected[i].line;
    }
    const bx_tool::snapshot_summary summary = bx_tool::summarize_snapshot(snapshot);
    EXPECT_EQ(summary.grants, 2);  // lines 4 and 7
    EXPECT_EQ(summary.exclusions, 1);
    EXPECT_EQ(summary.rules, 2);
    EXPECT_EQ(summary.key_topics, 2);
    EXPECT_EQ(summary.keys, 2);
    EXPECT_FALSE(summary.ts_mark);
}

TEST(SnapshotCheck, ExclusionsAreTracedToTheirXLines) {
    bx_tool::loaded_snapshot snapshot;
    std::string error;
    ASSERT_TRUE(snapshot.load(tool_test::write_file("traced.txt",
                                                    "F a x\nF b y\nX b one two\nX a three\nX b\nX b four\n"),
                              nullptr, error));
    EXPECT_EQ(snapshot.exclusion_line(1, 0), 3);
    EXPECT_EQ(snapshot.exclusion_line(1, 1), 3);
    EXPECT_EQ(snapshot.exclusion_line(1, 2), 6);
    EXPECT_EQ(snapshot.exclusion_line(0, 0), 4);
    EXPECT_EQ(snapshot.line_text(6), "X b four");
    EXPECT_EQ(snapshot.tables().grants.records[1].line, 2);
}

TEST(SnapshotCheck, SwitchFromAnOlderFileNamesTheUsersDisconnected) {
    const std::string older = tool_test::write_file("older.txt", "TS 1\nK alice k1\nK bob k2\nK carol k3\n");
    struct switch_case {
        const char* newer;
        std::vector<std::string> disconnected;
    };
    // Traced against the older keys: identical keys disconnect no one. In the second case bob's
    // changed key and carol's absence disconnect both, while the new user dave is not listed. A
    // file without a TS mark leaves the old list in force. A TS mark with no K lines disconnects
    // every older user.
    const switch_case cases[] = {
        {"TS 2\nK alice k1\nK bob k2\nK carol k3\n", {}},
        {"TS 2\nK alice k1\nK bob changed\nK dave k4\n", {"bob", "carol"}},
        {"K alice other\n", {}},  // no TS mark: the key list in force stays
        {"TS 2\n", {"alice", "bob", "carol"}},
    };
    int serial = 0;
    for (const switch_case& c : cases) {
        bx_tool::loaded_snapshot snapshot;
        std::string error;
        // A distinct file per case, so each newer file is written fresh while the older file stays
        // as it is.
        const std::string newer = tool_test::write_file("newer_" + std::to_string(++serial) + ".txt", c.newer);
        ASSERT_TRUE(snapshot.load(newer, &older, error)) << error;
        EXPECT_EQ(snapshot.revoked(), c.disconnected) << c.newer;
    }
}

}  // namespace
