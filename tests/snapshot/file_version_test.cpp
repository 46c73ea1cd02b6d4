// A file's version: every part compared, and each part read from the file
// system by path and from an open file, as the snapshot's poll and load
// read them.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "platform/file_version.h"
#include "platform/replaceable_file.h"
#include "snapshot_files.h"
#include "support/snapshot_file.h"

namespace {

TEST(FileVersionTest, AnyPartThatDiffersIsAnotherVersion) {
    const bx::file_version base{1700000000, 500, 42, 7, 99, 1700000001, 600};
    struct part_case {
        const char* name;
        void (*change)(bx::file_version&);
    };
    const part_case parts[] = {
        {"modification second", [](bx::file_version& v) { v.mtime_seconds += 1; }},
        {"modification nanoseconds", [](bx::file_version& v) { v.mtime_nanoseconds += 100; }},
        {"size", [](bx::file_version& v) { v.size += 1; }},
        {"volume", [](bx::file_version& v) { v.volume += 1; }},
        {"file index", [](bx::file_version& v) { v.file_index += 1; }},
        {"change second", [](bx::file_version& v) { v.change_seconds += 1; }},
        {"change nanoseconds", [](bx::file_version& v) { v.change_nanoseconds += 100; }},
    };
    EXPECT_TRUE(bx::same_file_version(base, base));
    for (const part_case& p : parts) {
        bx::file_version other = base;
        p.change(other);
        EXPECT_FALSE(bx::same_file_version(base, other)) << p.name;
        EXPECT_FALSE(bx::same_file_version(other, base)) << p.name;
    }
}

// What the file system gives: the path and an open file read the same
// version; a rewrite in place keeps the identity and, once the clock has
// moved, changes the change time; a new file renamed into place with the
// old size and modification time (`touch -r`) is another file. On Linux the
// identity is st_dev and st_ino; under Wine the file index is the inode
// number and the change time st_ctim, as on Linux.
TEST(FileVersionTest, ReadsIdentityAndChangeTimeByPathAndFromTheOpenFile) {
    const std::string path = snapshot_test::temp_file("version.txt");
    ASSERT_TRUE(bx_test::write_snapshot(path, "F a x\n", 1700000000));
    bx::file_version first{};
    ASSERT_TRUE(bx::read_file_version(path.c_str(), &first));
    EXPECT_EQ(first.mtime_seconds, 1700000000);
    EXPECT_EQ(first.size, 6);
    std::FILE* open = bx::open_replaceable_file(path.c_str());
    ASSERT_NE(open, nullptr);
    bx::file_version from_open{};
    EXPECT_TRUE(bx::read_open_file_version(open, &from_open));
    std::fclose(open);
    EXPECT_TRUE(bx::same_file_version(first, from_open)) << "the path and the open file differ";

    // In place, same size, same time: only the change time moves, once the
    // file system's clock has.
    bx::file_version in_place{};
    for (int attempt = 0; attempt < 2000; ++attempt) {
        snapshot_test::write_file(path, "F b x\n");
        snapshot_test::set_mtime(path, 1700000000);
        ASSERT_TRUE(bx::read_file_version(path.c_str(), &in_place));
        if (!bx::same_file_version(first, in_place)) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(in_place.volume, first.volume);
    EXPECT_EQ(in_place.file_index, first.file_index);
    EXPECT_EQ(in_place.mtime_seconds, first.mtime_seconds);
    EXPECT_EQ(in_place.mtime_nanoseconds, first.mtime_nanoseconds);
    EXPECT_EQ(in_place.size, first.size);
    EXPECT_GT(in_place.change_seconds * 1000000000LL + in_place.change_nanoseconds,
              first.change_seconds * 1000000000LL + first.change_nanoseconds);

    ASSERT_TRUE(bx_test::replace_keeping_time(path, "F c x\n"));
    bx::file_version replaced{};
    ASSERT_TRUE(bx::read_file_version(path.c_str(), &replaced));
    EXPECT_EQ(replaced.volume, in_place.volume);
    EXPECT_NE(replaced.file_index, in_place.file_index) << "a new file keeps the old one's index";
    EXPECT_EQ(replaced.mtime_seconds, in_place.mtime_seconds);
    EXPECT_EQ(replaced.mtime_nanoseconds, in_place.mtime_nanoseconds);
    EXPECT_EQ(replaced.size, in_place.size);
    EXPECT_FALSE(bx::same_file_version(replaced, in_place));

    EXPECT_FALSE(bx::read_file_version(snapshot_test::temp_file("absent.txt").c_str(), &replaced));
    EXPECT_FALSE(bx::read_file_version(nullptr, &replaced));
    EXPECT_FALSE(bx::read_open_file_version(nullptr, &replaced));
}

}  // namespace
