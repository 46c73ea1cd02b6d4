// Helpers of the snapshot tests: snapshot files written into a temporary
// folder with a chosen modification time, fixture paths, and a readable dump
// of a loaded snapshot so whole loads can be compared as text.
#pragma once

#include <gtest/gtest.h>

#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#endif

#include <chrono>
#include <cstring>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "snapshot/permission_snapshot.h"
#include "util/alloc.h"
#include "util/string_list.h"

namespace snapshot_test {

// The process's temporary folder, removed with everything in it when the
// process ends.
struct temp_folder_holder {
    std::filesystem::path path;
    temp_folder_holder()
        : path(std::filesystem::temp_directory_path() /
               ("bx_snapshot_tests_" +
                std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()))) {
        std::filesystem::create_directories(path);
    }
    ~temp_folder_holder() {
        std::error_code error;
        std::filesystem::remove_all(path, error);
    }
};

inline std::filesystem::path temp_folder() {
    static const temp_folder_holder folder;
    return folder.path;
}

inline std::string temp_file(const std::string& name) { return (temp_folder() / name).string(); }

inline std::string fixture(const std::string& name) {
    return std::string(BX_SOURCE_DIR) + "/tests/snapshot/fixtures/" + name;
}

// Writes the bytes as they are (no newline translation).
inline void write_file(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

inline std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Sets the modification time to the file system's resolution: nanoseconds
// on Linux, 100 ns on Windows (where the C++ library would keep seconds).
inline void set_mtime(const std::string& path, int64_t seconds, int64_t nanoseconds = 0) {
#if defined(_WIN32)
    const uint64_t ticks = static_cast<uint64_t>((seconds + 11644473600LL) * 10000000LL + nanoseconds / 100);
    FILETIME written{static_cast<DWORD>(ticks & 0xffffffffu), static_cast<DWORD>(ticks >> 32)};
    HANDLE file = CreateFileA(path.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE) << path;
    EXPECT_TRUE(SetFileTime(file, nullptr, nullptr, &written)) << path;
    CloseHandle(file);
#else
    const std::chrono::sys_time<std::chrono::nanoseconds> when{std::chrono::seconds{seconds} +
                                                               std::chrono::nanoseconds{nanoseconds}};
    std::filesystem::last_write_time(path, std::chrono::file_clock::from_sys(when));
#endif
}

inline std::vector<std::string> items(const bx::string_list& list) {
    std::vector<std::string> out;
    for (int32_t i = 0; i < list.count; ++i) out.emplace_back(list.items[i] ? list.items[i] : "(null)");
    return out;
}

inline std::vector<std::string> items(bx::text_list_walk list) {
    std::vector<std::string> out;
    for (const char* item = list.next(); item != nullptr; item = list.next()) out.emplace_back(item);
    return out;
}

inline std::string text_or_absent(const char* text) { return text ? text : "(absent)"; }

inline std::string joined(bx::text_list_walk list) {
    std::string out;
    for (const std::string& item : items(list)) out += " " + item;
    return out;
}

// One line per record, in table order.
inline std::string dump_tables(const bx::permission_snapshot& snapshot) {
    std::string out;
    for (int32_t i = 0; i < snapshot.grants.count; ++i) {
        const bx::user_grants& r = snapshot.grants.records[i];
        out += "F " + text_or_absent(bx::table_text(snapshot, r.username)) + " :" +
               joined(bx::grants_of(snapshot, r)) + " | X:" + joined(bx::exclusions_of(snapshot, r)) + "\n";
    }
    for (int32_t i = 0; i < snapshot.rules.count; ++i) {
        const bx::access_rule& r = snapshot.rules.records[i];
        out += "R " + std::to_string(r.access) + " " + text_or_absent(bx::table_text(snapshot, r.filter)) + " " +
               text_or_absent(bx::table_text(snapshot, r.grant_template)) + (r.is_public ? " public" : "") + "\n";
    }
    for (int32_t i = 0; i < snapshot.key_topics_table.count; ++i) {
        const bx::key_topics& r = snapshot.key_topics_table.records[i];
        out += "S " + text_or_absent(bx::table_text(snapshot, r.username)) + " :" +
               joined(bx::topics_of(snapshot, r)) + "\n";
    }
    return out;
}

inline std::string dump_key_list(const bx::permission_snapshot& snapshot) {
    std::string out = snapshot.key_list_loaded ? "loaded" : "not loaded";
    for (int32_t i = 0; i < snapshot.key_list.count; ++i) {
        const bx::credential_key& r = snapshot.key_list.records[i];
        out += "; " + text_or_absent(bx::key_text(snapshot, r.username)) + "=" +
               text_or_absent(bx::key_text(snapshot, r.key));
    }
    return out;
}

// A snapshot owned by a test; released however the test ends.
struct owned_snapshot {
    bx::permission_snapshot snapshot{};
    ~owned_snapshot() {
        bx::free_snapshot_tables(snapshot);
        bx::free_key_list(snapshot);
    }
};

// An owned string_list of reported usernames.
struct owned_list {
    bx::string_list list{};
    ~owned_list() { bx::string_list_release(list); }
};

// A test that owns one snapshot, releases it at the end and must leave no
// heap block behind.
class owned_snapshot_test : public ::testing::Test {
protected:
    void TearDown() override {
        bx::alloc_testing::reset();
        bx::free_snapshot_tables(owned_.snapshot);
        bx::free_key_list(owned_.snapshot);
        EXPECT_EQ(bx::alloc_testing::live_blocks(), live_at_start_);
    }
    long live_at_start_ = bx::alloc_testing::live_blocks();
    owned_snapshot owned_;
};

// The first record of `username` found by a plain scan: the reference the
// indexed lookups are compared with.
template <class Record>
const Record* scan_first(const bx::permission_snapshot& snapshot, const bx::record_table<Record>& table,
                         const char* username) {
    for (int32_t i = 0; i < table.count; ++i) {
        const char* candidate = bx::table_text(snapshot, table.records[i].username);
        if (candidate != nullptr && std::strcmp(candidate, username) == 0) return &table.records[i];
    }
    return nullptr;
}

}  // namespace snapshot_test
