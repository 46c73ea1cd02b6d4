// Loading the snapshot file: every record kind, the lines that are ignored,
// line endings, long lines, and wholesale replacement of the tables.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <system_error>

#if !defined(_WIN32)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "snapshot/line_reader.h"
#include "snapshot/parse_observer.h"
#include "snapshot/permission_snapshot.h"
#include "snapshot/snapshot_lookup.h"
#include "snapshot_files.h"
#include "util/alloc.h"

namespace {

using snapshot_test::dump_key_list;
using snapshot_test::dump_tables;
using snapshot_test::owned_snapshot;

class SnapshotLoadTest : public snapshot_test::owned_snapshot_test {
protected:
    std::string load_text(const std::string& name, const std::string& text) {
        std::string path = snapshot_test::temp_file(name);
        snapshot_test::write_file(path, text);
        bx::load_snapshot(owned_.snapshot, path.c_str(), nullptr);
        return dump_tables(owned_.snapshot);
    }
};

TEST_F(SnapshotLoadTest, RecordKindsAndIgnoredLinesFromFixture) {
    std::string path = snapshot_test::fixture("records.txt");
    bx::load_snapshot(owned_.snapshot, path.c_str(), nullptr);
    EXPECT_EQ(dump_tables(owned_.snapshot), snapshot_test::read_file(snapshot_test::fixture("records.expected")));
    EXPECT_EQ(dump_key_list(owned_.snapshot), "not loaded")
        << "K without a key is ignored and \"TS\" without a space sets no mark";
}

TEST_F(SnapshotLoadTest, LookupsFindTheFirstRecordOfAUser) {
    std::string path = snapshot_test::fixture("records.txt");
    bx::load_snapshot(owned_.snapshot, path.c_str(), nullptr);
    const bx::user_grants* alice = bx::find_user_grants(owned_.snapshot, "alice");
    ASSERT_NE(alice, nullptr);
    EXPECT_EQ(alice, &owned_.snapshot.grants.records[0]);
    EXPECT_EQ(bx::find_key_topics(owned_.snapshot, "plugin_key_empty"),
              &owned_.snapshot.key_topics_table.records[1]);
    struct absent_case {
        const char* name;
        const char* username;
    };
    const absent_case absent[] = {{"unknown user", "zed"},
                                  {"null username", nullptr},
                                  {"prefix of a user", "alic"},
                                  {"case differs", "Alice"},
                                  {"ignored tab line", "tabbed"}};
    for (const absent_case& c : absent) {
        EXPECT_EQ(bx::find_user_grants(owned_.snapshot, c.username), nullptr) << c.name;
        EXPECT_EQ(bx::find_key_topics(owned_.snapshot, c.username), nullptr) << c.name;
    }
}

TEST_F(SnapshotLoadTest, LineEndingsParseAlike) {
    struct ending_case {
        const char* name;
        std::string text;
        std::string expected;
    };
    const ending_case cases[] = {
        {"last line without a line feed", "F a x\nF b y", "F a : x | X:\nF b : y | X:\n"},
        {"CRLF lines", "F a x\r\nX a z\r\nR 1 t g public\r\n",
         "F a : x | X: z\nR 1 t g public\n"},
        {"last CRLF line without line feed", "F a x\r\nF b y\r", "F a : x | X:\nF b : y | X:\n"},
        {"line holding only a carriage return", "\r\nF a x\n\r\n", "F a : x | X:\n"},
        {"empty lines", "\n\nF a x\n\n", "F a : x | X:\n"},
        {"empty file", "", ""},
        {"only a record letter at the end", "F a x\nF", "F a : x | X:\n"},
        {"record letter and space at the end", "F a x\nF ", "F a : x | X:\n"},
        {"separators before the first token", "F \t \r a x\n", "F a : x | X:\n"},
        {"NUL byte ends the line's text", std::string("F a x\0y z\nF b\n", 14), "F a : x | X:\nF b : | X:\n"},
        {"a Ctrl-Z byte is an ordinary byte, not the end of the file", "F a x\x1a\nF b y\n",
         "F a : x\x1a | X:\nF b : y | X:\n"},
    };
    for (const ending_case& c : cases) {
        EXPECT_EQ(load_text("endings.txt", c.text), c.expected) << c.name;
    }
}

TEST_F(SnapshotLoadTest, ManyXLinesOfOneUserKeepFileOrder) {
    std::string text = "F a x\n";
    std::string expected = "F a : x | X:";
    for (int i = 0; i < 40; ++i) {
        text += "X a e" + std::to_string(i) + (i % 3 == 0 ? " f" + std::to_string(i) : "") + "\n";
        expected += " e" + std::to_string(i) + (i % 3 == 0 ? " f" + std::to_string(i) : "");
    }
    EXPECT_EQ(load_text("many_x.txt", text + "X a\n"), expected + "\n");
}

TEST_F(SnapshotLoadTest, CrlfFileParsesLikeTheLfFile) {
    std::string text = snapshot_test::read_file(snapshot_test::fixture("records.txt"));
    std::string crlf;
    for (char c : text) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    EXPECT_EQ(load_text("records_crlf.txt", crlf),
              snapshot_test::read_file(snapshot_test::fixture("records.expected")));
}

// A line of `length` bytes: an F line whose patterns fill it.
std::string long_grants_line(size_t length, int* patterns) {
    std::string line = "F longuser";
    *patterns = 0;
    while (line.size() + 8 < length) {
        char pattern[16];
        std::snprintf(pattern, sizeof pattern, " p%05d", *patterns);
        line += pattern;
        ++*patterns;
    }
    line += std::string(length - 1 - line.size(), ' ') + "\n";
    return line;
}

TEST_F(SnapshotLoadTest, LongLineAcrossReadPiecesParsesWhole) {
    constexpr size_t piece = bx::line_read_piece;
    int patterns = 0;
    std::string line = long_grants_line(2 * piece + piece / 2, &patterns);
    ASSERT_EQ(line.size(), 2 * piece + piece / 2);
    std::string path = snapshot_test::temp_file("long_line.txt");
    snapshot_test::write_file(path, "F before a\n" + line + "F after z\n");

    bx::load_snapshot(owned_.snapshot, path.c_str(), nullptr);
    ASSERT_EQ(owned_.snapshot.grants.count, 3);
    const bx::user_grants& record = owned_.snapshot.grants.records[1];
    ASSERT_EQ(record.grant_count, patterns);
    char last[16];
    std::snprintf(last, sizeof last, "p%05d", patterns - 1);
    EXPECT_EQ(snapshot_test::items(bx::grants_of(owned_.snapshot, record)).back(), last);
    EXPECT_STREQ(bx::table_text(owned_.snapshot, owned_.snapshot.grants.records[2].username), "after");
}

TEST_F(SnapshotLoadTest, LinesAtTheReadPieceBoundary) {
    // Lines that end just before, at and just after the end of a read piece,
    // and a last line without a line feed there. The short line before each
    // makes the long one start inside the first piece.
    constexpr size_t buffer = bx::line_read_piece;
    for (size_t length : {buffer - 2, buffer - 1, buffer, buffer + 1, 2 * buffer - 1, 2 * buffer}) {
        int patterns = 0;
        std::string line = long_grants_line(length, &patterns);
        for (bool final_line_feed : {true, false}) {
            std::string text = "F first f\n" + line + "F next y";
            if (final_line_feed) text += "\n";
            load_text("boundary.txt", text);
            ASSERT_EQ(owned_.snapshot.grants.count, 3) << length << " " << final_line_feed;
            EXPECT_EQ(owned_.snapshot.grants.records[1].grant_count, patterns) << length;
            EXPECT_STREQ(bx::table_text(owned_.snapshot, owned_.snapshot.grants.records[2].username), "next")
                << length;
        }
    }
}

// Bytes already read (the command-line tool reads a file once) parse as the
// file of those bytes does: every line end, buffer boundary, NUL byte and
// long line alike, and a reload from memory reports the same revocations.
TEST_F(SnapshotLoadTest, TextInMemoryParsesAsTheFileDoes) {
    constexpr size_t buffer = bx::line_read_piece;
    int patterns = 0;
    std::string binary;
    uint32_t state = 15;
    for (size_t i = 0; i < 3 * buffer; ++i) {
        state = state * 1103515245u + 12345u;
        binary += static_cast<char>(state >> 24);
    }
    const std::string cases[] = {
        "",
        "TS 1\nF a x.* y\nX a x.z\nR 1 t/+ g.{1}\nS plugin_key_a t\nK a k1\n",
        "TS 1\r\nF a x\r\nK a k1",
        "F a x\0hidden\nF b y\n\n\nK b\nq lower\n F blank\n",
        "F first f\n" + long_grants_line(buffer - 1, &patterns) + "F next y",
        "F first f\n" + long_grants_line(buffer, &patterns) + "F next y\n",
        long_grants_line(2 * buffer + buffer / 2, &patterns) + "TS 2\nK longuser k\n",
        binary + "\nF after z\nTS 1\nK after k2\n",
    };
    int serial = 0;
    for (const std::string& text : cases) {
        const std::string path = snapshot_test::temp_file("text_" + std::to_string(++serial) + ".txt");
        snapshot_test::write_file(path, text);
        owned_snapshot from_file;
        owned_snapshot from_text;
        const std::string older = "TS 1\nK a k0\nK after k2\n";
        for (owned_snapshot* loaded : {&from_file, &from_text}) {
            bx::load_snapshot_text(loaded->snapshot, older.data(), older.size(), nullptr);
        }
        snapshot_test::owned_list file_revoked;
        snapshot_test::owned_list text_revoked;
        ASSERT_TRUE(bx::load_snapshot(from_file.snapshot, path.c_str(), &file_revoked.list));
        bx::load_snapshot_text(from_text.snapshot, text.data(), text.size(), &text_revoked.list);
        EXPECT_EQ(dump_tables(from_text.snapshot), dump_tables(from_file.snapshot)) << "case " << serial;
        EXPECT_EQ(dump_key_list(from_text.snapshot), dump_key_list(from_file.snapshot)) << "case " << serial;
        EXPECT_EQ(snapshot_test::items(text_revoked.list), snapshot_test::items(file_revoked.list)) << "case " << serial;
    }
}

TEST_F(SnapshotLoadTest, EveryLoadReplacesTheTablesWholesale) {
    EXPECT_EQ(load_text("replace.txt", "F a x\nR 1 t g\nS plugin_key_a t\n"),
              "F a : x | X:\nR 1 t g\nS plugin_key_a : t\n");
    EXPECT_EQ(load_text("replace.txt", "# nothing but a comment\n"), "");
    EXPECT_EQ(owned_.snapshot.grants.capacity, 0);
    EXPECT_EQ(bx::find_user_grants(owned_.snapshot, "a"), nullptr);
    EXPECT_EQ(load_text("replace.txt", "X a ignored\nF b y\n"), "F b : y | X:\n")
        << "an earlier load's records are never looked at";
}

// A reload builds new tables beside the ones in force, which keep deciding
// until it is done; when the snapshot shrinks the tables shrink with it, so
// a small snapshot does not keep a large one's memory.
TEST_F(SnapshotLoadTest, ReloadsShrinkWithTheSnapshot) {
    std::string large, small = "F u0 small\nX u0 ex\nS plugin_key_0 t\n";
    for (int i = 0; i < 5000; ++i) {
        large += "F u" + std::to_string(i) + " p" + std::to_string(i) + "\nS plugin_key_" + std::to_string(i) + " t\n";
    }
    const std::string first = load_text("shrinking.txt", large);
    EXPECT_EQ(load_text("shrinking.txt", large), first);
    EXPECT_EQ(owned_.snapshot.grants.count, 5000);
    EXPECT_EQ(load_text("shrinking.txt", small), "F u0 : small | X: ex\nS plugin_key_0 : t\n");
    EXPECT_LE(owned_.snapshot.grants.capacity, 16);
    EXPECT_LE(owned_.snapshot.key_topics_table.capacity, 16);
    EXPECT_LE(owned_.snapshot.grants_index.capacity, 64u);
    EXPECT_LE(owned_.snapshot.key_topics_index.capacity, 64u);
    EXPECT_EQ(bx::find_user_grants(owned_.snapshot, "u0"), &owned_.snapshot.grants.records[0]);
    EXPECT_EQ(bx::find_user_grants(owned_.snapshot, "u1"), nullptr) << "nothing of the large load is found";
}

TEST_F(SnapshotLoadTest, UnopenableFileChangesNothing) {
    load_text("kept.txt", "F a x\nK a k1\nTS \n");
    std::string before = dump_tables(owned_.snapshot) + dump_key_list(owned_.snapshot);
    snapshot_test::owned_list revoked;
    std::string missing = snapshot_test::temp_file("does_not_exist.txt");
    bx::load_snapshot(owned_.snapshot, missing.c_str(), &revoked.list);
    bx::load_snapshot(owned_.snapshot, nullptr, &revoked.list);
    EXPECT_EQ(dump_tables(owned_.snapshot) + dump_key_list(owned_.snapshot), before);
    EXPECT_EQ(revoked.list.count, 0);
}

// A load that cannot have its line buffer cannot read the file: the
// snapshot in force stays whole, and the load reports that it failed.
TEST_F(SnapshotLoadTest, UnallocatableLineBufferChangesNothing) {
    std::string path = snapshot_test::temp_file("no_buffer.txt");
    snapshot_test::write_file(path, "F a x\nK a k1\nTS \n");
    bx::load_snapshot(owned_.snapshot, path.c_str(), nullptr);
    const std::string before = dump_tables(owned_.snapshot) + dump_key_list(owned_.snapshot);
    ASSERT_EQ(before, "F a : x | X:\nloaded; a=k1");
    snapshot_test::write_file(path, "F b y\nK a k2\nTS \n");
    snapshot_test::owned_list revoked;
    bx::alloc_testing::fail_at(1);
    EXPECT_FALSE(bx::load_snapshot(owned_.snapshot, path.c_str(), &revoked.list));
    ASSERT_TRUE(bx::alloc_testing::failure_injected());
    bx::alloc_testing::reset();
    EXPECT_EQ(dump_tables(owned_.snapshot) + dump_key_list(owned_.snapshot), before);
    EXPECT_EQ(revoked.list.count, 0);
}

// The snapshot's writer replaces the file while a load may be reading it.
// The load reads the file it opened to its end, and the next load reads the
// new version. On POSIX the writer renames the new version over the old
// one. Windows refuses a classic rename over a file that anyone holds open,
// whatever the reader allows, so a writer there deletes the old file (or
// renames with POSIX semantics, which the test's Windows cannot do); both
// need the reader to grant delete sharing, which the plain C open does not.
TEST_F(SnapshotLoadTest, WriterReplacesTheFileWhileALoadReadsIt) {
    const std::string path = snapshot_test::temp_file("replaced_mid_load.txt");
    const std::string staged = path + ".new";
    // More than one 64 KiB read, so the load reads on after the change.
    std::string old_text = "not a record line\n";
    for (int i = 0; i < 5000; ++i) old_text += "F old" + std::to_string(i) + " logs.public.*\n";
    snapshot_test::write_file(path, old_text);
    snapshot_test::write_file(staged, "F new logs.public.*\n");

    struct replacing {
        std::string from, to;
        std::error_code error;
        int replacements = 0;
    } context{staged, path, {}, 0};
    bx::parse_observer observer{};
    observer.line_ignored = [](void* c, int32_t, bx::line_problem) {
        auto* r = static_cast<replacing*>(c);
        ++r->replacements;
#if defined(_WIN32)
        std::filesystem::remove(r->to, r->error);
#else
        std::filesystem::rename(r->from, r->to, r->error);
#endif
    };
    observer.context = &context;
    ASSERT_TRUE(bx::load_snapshot(owned_.snapshot, path.c_str(), nullptr, nullptr, &observer));
    ASSERT_EQ(context.replacements, 1);
    EXPECT_FALSE(context.error) << "the writer was refused while the file was read: " << context.error.message();
    EXPECT_EQ(owned_.snapshot.grants.count, 5000) << "the load reads the file it opened to its end";
#if defined(_WIN32)
    std::error_code moved;
    std::filesystem::rename(staged, path, moved);
    ASSERT_FALSE(moved) << moved.message();
#endif
    ASSERT_TRUE(bx::load_snapshot(owned_.snapshot, path.c_str(), nullptr));
    ASSERT_EQ(owned_.snapshot.grants.count, 1);
    EXPECT_STREQ(bx::table_text(owned_.snapshot, owned_.snapshot.grants.records[0].username), "new");
}

#if !defined(_WIN32)
// An operator's slip puts something other than a file at the snapshot path.
// A FIFO with no writer would block the open, and the broker with it; a
// directory opens on POSIX and reads nothing, which would empty the tables.
// Neither is a snapshot: both count as a file that cannot be opened (as a
// directory does on Windows), and the snapshot in force stays. A symbolic
// link to a file is followed.
TEST_F(SnapshotLoadTest, PathThatIsNoRegularFileChangesNothing) {
    load_text("kept_special.txt", "F a x\nK a k1\nTS \n");
    const std::string before = dump_tables(owned_.snapshot) + dump_key_list(owned_.snapshot);

    const std::string fifo = snapshot_test::temp_file("snapshot_fifo");
    std::filesystem::remove(fifo);
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string folder = snapshot_test::temp_file("snapshot_folder");
    std::filesystem::create_directory(folder);
    const std::string link_to_folder = snapshot_test::temp_file("link_to_folder");
    std::filesystem::remove(link_to_folder);
    std::filesystem::create_directory_symlink(folder, link_to_folder);

    for (const std::string& path : {fifo, folder, link_to_folder}) {
        SCOPED_TRACE(path);
        snapshot_test::owned_list revoked;
        auto load = std::async(std::launch::async, [&] {
            return bx::load_snapshot(owned_.snapshot, path.c_str(), &revoked.list);
        });
        if (load.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
            // Release the blocked open so the test ends.
            int writer = open(path.c_str(), O_WRONLY | O_NONBLOCK);
            if (writer >= 0) close(writer);
            load.wait();
            ADD_FAILURE() << "the load blocked on the open";
        }
        EXPECT_FALSE(load.get());
        EXPECT_EQ(dump_tables(owned_.snapshot) + dump_key_list(owned_.snapshot), before);
        EXPECT_EQ(revoked.list.count, 0);
    }

    const std::string target = snapshot_test::temp_file("link_target.txt");
    snapshot_test::write_file(target, "F b y\nK a k1\nTS \n");
    const std::string link_to_file = snapshot_test::temp_file("link_to_file");
    std::filesystem::remove(link_to_file);
    std::filesystem::create_symlink(target, link_to_file);
    ASSERT_TRUE(bx::load_snapshot(owned_.snapshot, link_to_file.c_str(), nullptr));
    ASSERT_EQ(owned_.snapshot.grants.count, 1);
    EXPECT_STREQ(bx::table_text(owned_.snapshot, owned_.snapshot.grants.records[0].username), "b");
}
#else
TEST_F(SnapshotLoadTest, PathThatIsNoRegularFileChangesNothing) {
    GTEST_SKIP() << "no FIFOs, and no opening of a directory as a file, on Windows";
}
#endif

}  // namespace
