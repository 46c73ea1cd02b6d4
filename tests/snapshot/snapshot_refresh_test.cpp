// refresh_snapshot on a running plugin: the 2000 ms poll, reloads by the
// file's version, the revocation queue and its times, and revocations carried out with
// sessions dropped and the broker asked to disconnect.
#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "plugin/plugin_state.h"
#include "session/session_table.h"
#include "plugin/snapshot_binding.h"
#include "snapshot/snapshot_refresh.h"
#include "snapshot_files.h"
#include "support/fake_broker.h"
#include "support/plugin_harness.h"
#include "support/snapshot_file.h"
#include "support/test_clock.h"
#include "util/alloc.h"
#include "util/text.h"

namespace {

constexpr int64_t base_mtime = 1700000000;

using queued = std::vector<std::pair<std::string, int64_t>>;

class RefreshTest : public ::testing::Test {
protected:
    void TearDown() override {
        bx_test::cleanup_plugin();
        bx_test::reset_fake_broker();
        EXPECT_EQ(bx_test::live_blocks(), live_at_start_);
    }

    void start(const std::string& text, int64_t mtime = base_mtime) {
        rewrite(text, mtime);
        ASSERT_EQ(bx_test::init_plugin({{"server_id", "0a1b2c3d"}, {"snapshot_path", path_}}), 0);
        bx_test::reset_fake_broker();
    }
    void rewrite(const std::string& text, int64_t mtime) {
        snapshot_test::write_file(path_, text);
        snapshot_test::set_mtime(path_, mtime);
    }
    // Rewrites the file in place with the time `mtime` and `nanoseconds`.
    // Within one tick of the file system's clock (a few milliseconds) of the
    // version loaded, the change time may not have moved: then the time is
    // set again until it has, so the case does not hang on the machine's
    // speed.
    void rewrite_in_place(const std::string& text, int64_t mtime, int64_t nanoseconds) {
        const int64_t loaded_seconds = bx::g_plugin.refresh.loaded_change_seconds.load();
        const int32_t loaded_nanoseconds = bx::g_plugin.refresh.loaded_change_nanoseconds.load();
        rewrite(text, mtime);
        snapshot_test::set_mtime(path_, mtime, nanoseconds);
        for (int attempt = 0; attempt < 2000; ++attempt) {
            bx::file_version now{};
            ASSERT_TRUE(bx::read_file_version(path_.c_str(), &now));
            if (now.change_seconds != loaded_seconds || now.change_nanoseconds != loaded_nanoseconds) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            snapshot_test::set_mtime(path_, mtime, nanoseconds);
        }
        FAIL() << "the change time never moved";
    }
    // The revocation time of the file now at the path: the later of its
    // modification and change times, in whole seconds. A file written by
    // the test carries an old modification time and a change time of now.
    int64_t revocation_time() {
        bx::file_version version{};
        EXPECT_TRUE(bx::read_file_version(path_.c_str(), &version));
        return std::max(version.mtime_seconds, version.change_seconds);
    }
    void refresh_after(uint64_t milliseconds, bool apply = false) {
        clock_.advance_tick(milliseconds);
        bx::refresh_plugin_snapshot(apply);
    }
    std::string tables() {
        bx::lock_guard hold(bx::g_plugin.snapshot_lock);
        return snapshot_test::dump_tables(bx::g_plugin.snapshot);
    }
    queued queue() {
        bx::lock_guard hold(bx::g_plugin.snapshot_lock);
        const bx::revocation_queue& q = bx::g_plugin.refresh.queue;
        queued out;
        for (int32_t i = 0; i < q.names.count; ++i) out.emplace_back(q.names.items[i], q.times[i]);
        return out;
    }
    void add_session(uintptr_t client, const char* username, int64_t login_time) {
        bx::lock_guard hold(bx::g_plugin.sessions_lock);
        bx::client_session* record = bx::claim_session(bx::g_plugin.sessions, reinterpret_cast<const void*>(client));
        ASSERT_NE(record, nullptr);
        bx::string_list_release(record->features);
        *record = bx::client_session{};
        record->client = reinterpret_cast<const void*>(client);
        bx::copy_text(record->username, username);
        record->login_time = login_time;
        record->in_use = 1;
        bx::string_list_append(record->features, "feature");
        bx::stamp_session(bx::g_plugin.sessions, *record);
    }
    int sessions_of(const char* username) {
        bx::lock_guard hold(bx::g_plugin.sessions_lock);
        int count = 0;
        for (int32_t i = 0; i < bx::g_plugin.sessions.count; ++i) {
            const bx::client_session& r = bx::g_plugin.sessions.records[i];
            if (r.in_use && std::string(r.username) == username) ++count;
        }
        return count;
    }
    std::vector<std::string> kicked() {
        std::vector<std::string> out;
        for (const bx_test::kick_call& call : bx_test::kicks()) {
            EXPECT_FALSE(call.with_will) << call.username;
            out.push_back(call.username);
        }
        return out;
    }

    long live_at_start_ = bx_test::live_blocks();
    bx_test::test_clock clock_{1000000, base_mtime + 100};
    std::string path_ = snapshot_test::temp_file("refresh.txt");
};

// Init records the version of the file it read, so the first poll reloads
// only a file changed since, with the revocations of its keys. A rewrite in
// place of the same size to the same time, to the nanosecond, is told apart
// by its change time.
TEST_F(RefreshTest, FirstRefreshReloadsOnlyAFileChangedSinceInit) {
    struct first_case {
        const char* name;
        std::string before_first_refresh;  // empty: the file is left as at init
        int64_t mtime;
        int64_t nanoseconds;
        bool reloaded;
        std::vector<std::string> revoked;  // each queued with the file's revocation time
    };
    const std::string keys = "F a x\nK A a1\nK B b1\nTS \n";
    const std::string same_size = "F b x\nK A a2\nK B b1\nTS \n";
    const first_case cases[] = {
        {"unchanged file", "", base_mtime, 0, false, {}},
        {"key changed, same size, later in the same second", same_size, base_mtime, 500000000, true, {"A"}},
        {"key changed, another size, same time", "F b x\nK A a22\nK B b1\nTS \n", base_mtime, 0, true, {"A"}},
        {"key changed, a later second", same_size, base_mtime + 1, 0, true, {"A"}},
        {"same size, same time to the nanosecond, a later change time", same_size, base_mtime, 0, true, {"A"}},
    };
    for (const first_case& c : cases) {
        start(keys);
        EXPECT_EQ(bx::g_plugin.refresh.loaded_size.load(), static_cast<int64_t>(keys.size())) << c.name;
        EXPECT_EQ(bx::g_plugin.refresh.loaded_mtime_seconds.load(), base_mtime) << c.name;
        if (!c.before_first_refresh.empty()) rewrite_in_place(c.before_first_refresh, c.mtime, c.nanoseconds);
        bx::refresh_plugin_snapshot(false);
        EXPECT_EQ(bx::g_plugin.refresh.last_poll_tick.load(), clock_.tick()) << c.name;
        EXPECT_EQ(tables().find("F b") != std::string::npos, c.reloaded) << c.name << "\n" << tables();
        queued expected;
        for (const std::string& name : c.revoked) expected.emplace_back(name, revocation_time());
        EXPECT_EQ(queue(), expected) << c.name;
        bx_test::cleanup_plugin();
    }
    start(keys);  // for TearDown
}

// A writer may rename a new file into place with the size and the
// modification time of the one it replaces (keys of one length rotate at a
// fixed size; `touch -r` keeps the time). It is another file, so a new
// version, whether the file replaced was read at start-up or by a reload:
// the grant it removes is gone and the user whose key changed loses the
// sessions from before the change, with the broker asked to disconnect.
TEST_F(RefreshTest, ReplacementKeepingSizeAndTimeIsLoaded) {
    const std::string before = "F a x\nF b y\nK A a1\nK B b1\nTS \n";
    const std::string after = "F a x\nF b z\nK A a2\nK B b1\nTS \n";
    ASSERT_EQ(before.size(), after.size());
    for (const bool after_a_reload : {false, true}) {
        SCOPED_TRACE(after_a_reload ? "after a reload" : "after start-up");
        start(before);
        int64_t replaced_time = base_mtime;
        if (after_a_reload) {
            bx::refresh_plugin_snapshot(false);
            replaced_time = base_mtime + 1;
            ASSERT_TRUE(bx_test::write_snapshot(path_, before, replaced_time));
            refresh_after(2000);
            ASSERT_EQ(bx::g_plugin.refresh.loaded_mtime_seconds.load(), replaced_time) << "reloaded";
        }
        add_session(1, "A", replaced_time - 10);
        add_session(2, "B", replaced_time - 10);
        ASSERT_TRUE(bx_test::replace_keeping_time(path_, after));
        refresh_after(after_a_reload ? 2000 : 0, true);
        EXPECT_EQ(tables(), "F a : x | X:\nF b : z | X:\n") << "b's grant y removed";
        EXPECT_EQ(sessions_of("A"), 0);
        EXPECT_EQ(sessions_of("B"), 1);
        EXPECT_EQ(kicked(), std::vector<std::string>{"A"});
        bx_test::cleanup_plugin();
    }
    start(before);  // for TearDown
}

// A key change renamed in with an old modification time copied from the
// file it replaces (`touch -r`): the file became the snapshot at its change
// time at the latest, so a session that logged in after that old time but
// before the rename is dropped and its disconnection asked.
TEST_F(RefreshTest, KeyChangeRenamedInWithAnOldCopiedTimeDropsLaterLogins) {
    const std::string before = "F a x\nK A a1\nK B b1\nTS \n";
    const std::string after = "F a x\nK A a2\nK B b1\nTS \n";
    start(before);
    bx::refresh_plugin_snapshot(false);
    add_session(1, "A", base_mtime + 10);
    add_session(2, "B", base_mtime + 10);
    ASSERT_TRUE(bx_test::replace_keeping_time(path_, after));
    refresh_after(2000);
    bx::file_version renamed{};
    ASSERT_TRUE(bx::read_file_version(path_.c_str(), &renamed));
    ASSERT_EQ(renamed.mtime_seconds, base_mtime) << "the old time was copied";
    ASSERT_GT(renamed.change_seconds, base_mtime + 10) << "renamed after the login";
    EXPECT_EQ(queue(), (queued{{"A", renamed.change_seconds}}));
    refresh_after(1, true);
    EXPECT_EQ(sessions_of("A"), 0);
    EXPECT_EQ(sessions_of("B"), 1);
    EXPECT_EQ(kicked(), std::vector<std::string>{"A"});
}

// A file init could not open leaves no version: the first poll loads it.
TEST_F(RefreshTest, FileMissingAtInitIsLoadedByTheFirstRefresh) {
    std::filesystem::remove(path_);
    ASSERT_EQ(bx_test::init_plugin({{"server_id", "0a1b2c3d"}, {"snapshot_path", path_}}), 0);
    EXPECT_EQ(bx::g_plugin.refresh.loaded_size.load(), -1);
    rewrite("F a x\n", base_mtime);
    bx::refresh_plugin_snapshot(false);
    EXPECT_EQ(tables(), "F a : x | X:\n");
}

TEST_F(RefreshTest, LooksAtTheFileAtMostEvery2000Ms) {
    start("F a x\n");
    bx::refresh_plugin_snapshot(false);
    struct step {
        uint64_t advance;
        bool reloaded;
    };
    const step steps[] = {{1999, false}, {1, true}, {1000, false}, {999, false}, {1, true}};
    int64_t mtime = base_mtime;
    for (size_t i = 0; i < std::size(steps); ++i) {
        std::string user = "u" + std::to_string(i);
        std::string before = tables();
        rewrite("F " + user + " x\n", ++mtime);
        refresh_after(steps[i].advance);
        EXPECT_EQ(tables() != before, steps[i].reloaded) << "step " << i;
    }
}

// A rewrite in place within the same second differs in the modification
// time at full resolution, in the size, or at least in the change time,
// which the system sets at every write: each is reloaded. (The comparison
// of each part alone is FileVersionTest's.)
TEST_F(RefreshTest, ReloadsOnAnyOtherVersion) {
    start("F a x\n");
    bx::refresh_plugin_snapshot(false);
    struct change_case {
        const char* name;
        std::string user;  // the file holds "F <user> x"
        int64_t mtime;
        int64_t nanoseconds;  // multiples of 100: Windows keeps no finer time
        bool reloaded;
    };
    const change_case cases[] = {
        {"same second, same size", "b", base_mtime, 0, true},
        {"same second, later within it", "c", base_mtime, 500000000, true},
        {"same time to the nanosecond, same size", "d", base_mtime, 500000000, true},
        {"same time, another size", "ee", base_mtime, 500000000, true},
        {"same second, 100 ns earlier", "ff", base_mtime, 499999900, true},
        {"an older time", "g", base_mtime - 100, 0, true},
        {"a newer time", "h", base_mtime + 5, 0, true},
        {"back to a time seen before", "i", base_mtime, 0, true},
    };
    for (const change_case& c : cases) {
        rewrite_in_place("F " + c.user + " x\n", c.mtime, c.nanoseconds);
        refresh_after(2000);
        EXPECT_EQ(tables() == "F " + c.user + " : x | X:\n", c.reloaded) << c.name;
    }
    EXPECT_EQ(queue(), queued{});
}

// While it lasts, no new file can be opened (the process's descriptor limit
// is lowered to what is open; on Windows the file is held open with no
// sharing), though the file can still be examined.
class open_blocker {
public:
    explicit open_blocker(const std::string& path) {
#if defined(_WIN32)
        held_ = CreateFileA(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        blocking_ = held_ != INVALID_HANDLE_VALUE;
#else
        (void)path;
        int lowest_free = dup(0);
        if (lowest_free < 0 || getrlimit(RLIMIT_NOFILE, &saved_) != 0) return;
        close(lowest_free);
        rlimit lowered = saved_;
        lowered.rlim_cur = static_cast<rlim_t>(lowest_free);
        blocking_ = setrlimit(RLIMIT_NOFILE, &lowered) == 0;
#endif
    }
    ~open_blocker() {
#if defined(_WIN32)
        if (blocking_) CloseHandle(held_);
#else
        if (blocking_) setrlimit(RLIMIT_NOFILE, &saved_);
#endif
    }
    bool blocking() const { return blocking_; }

private:
    bool blocking_ = false;
#if defined(_WIN32)
    HANDLE held_ = INVALID_HANDLE_VALUE;
#else
    rlimit saved_{};
#endif
};

// A version that could not be opened is not taken as handled: the next
// poll loads it, and its revocations are queued then.
TEST_F(RefreshTest, VersionThatCouldNotBeOpenedIsTriedAgain) {
    start("F a x\nK A a1\nTS \n");
    bx::refresh_plugin_snapshot(false);
    rewrite("F b y\nTS \n", base_mtime + 1);
    {
        open_blocker blocker(path_);
        ASSERT_TRUE(blocker.blocking());
        refresh_after(2000);
    }
    EXPECT_EQ(tables(), "F a : x | X:\n") << "the snapshot in force stays";
    EXPECT_EQ(queue(), queued{});
    refresh_after(2000);
    EXPECT_EQ(tables(), "F b : y | X:\n") << "the next poll loads it";
    EXPECT_EQ(queue(), (queued{{"A", revocation_time()}}));
}

TEST_F(RefreshTest, RemovedFileChangesNothingUntilItComesBack) {
    start("F a x\nK A a1\nTS \n");
    bx::refresh_plugin_snapshot(false);
    std::filesystem::remove(path_);
    refresh_after(2000);
    EXPECT_EQ(tables(), "F a : x | X:\n");
    EXPECT_EQ(bx::g_plugin.refresh.loaded_mtime_seconds.load(), base_mtime);
    EXPECT_EQ(queue(), queued{});

    // Another file, though of the time and the size of the last reload.
    ASSERT_TRUE(bx_test::write_snapshot(path_, "F b y\nK B b1\nTS \n", base_mtime));
    refresh_after(2000);
    EXPECT_EQ(tables(), "F b : y | X:\n");
    EXPECT_EQ(queue(), (queued{{"A", revocation_time()}}));
}

TEST_F(RefreshTest, UsernameReportedTwiceIsQueuedOnceWithTheLaterTime) {
    start("K A a1\nK B b1\nTS \n");
    bx::refresh_plugin_snapshot(false);
    struct reload_step {
        std::string text;
        queued expected;
    };
    // Modification times ahead of the clock, so each reload's revocation
    // time is its own and not the change time they share.
    const int64_t ahead = static_cast<int64_t>(std::time(nullptr)) + 1000;
    const reload_step steps[] = {
        {"K B b1\nTS \n", {{"A", ahead + 10}}},
        {"K A a1\nK B b2\nTS \n", {{"A", ahead + 10}, {"B", ahead + 20}}},
        {"TS \n", {{"A", ahead + 30}, {"B", ahead + 30}}},
    };
    int64_t mtime = ahead;
    for (const reload_step& s : steps) {
        mtime += 10;
        rewrite(s.text, mtime);
        refresh_after(2000);
        EXPECT_EQ(queue(), s.expected) << "after the reload at " << mtime;
    }
}

#if !defined(_WIN32)
// What moves only the file's change time, its modification time or its
// identity, with the same keys: each is a new version and is reloaded, but
// nobody's key changed, so nobody is revoked, whatever the new times.
TEST_F(RefreshTest, ChangesThatKeepTheKeysReloadAndRevokeNobody) {
    const std::string keys = "F a x\nK A a1\nK B b1\nTS \n";
    const std::string staged = path_ + ".staged";
    const std::string linked = path_ + ".link";
    using change_fn = void (*)(const std::string& path, const std::string& staged, const std::string& linked);
    struct change_case {
        const char* name;
        change_fn change;
    };
    const change_case cases[] = {
        {"chmod", [](const std::string& p, const std::string&, const std::string&) { chmod(p.c_str(), 0640); }},
        {"chown to the same owner",
         [](const std::string& p, const std::string&, const std::string&) {
             EXPECT_EQ(chown(p.c_str(), getuid(), getgid()), 0);
         }},
        {"touch to now",
         [](const std::string& p, const std::string&, const std::string&) {
             snapshot_test::set_mtime(p, static_cast<int64_t>(std::time(nullptr)));
         }},
        {"modification time far in the future",
         [](const std::string& p, const std::string&, const std::string&) { snapshot_test::set_mtime(p, 4102444800); }},
        {"modification time before 1970",
         [](const std::string& p, const std::string&, const std::string&) { snapshot_test::set_mtime(p, -86400); }},
        {"a hard link added",
         [](const std::string& p, const std::string&, const std::string& l) {
             std::filesystem::create_hard_link(p, l);
         }},
        {"another file renamed in, then the old file back by its hard link",
         [](const std::string& p, const std::string& st, const std::string& l) {
             snapshot_test::write_file(st, "F b y\nK A a2\nK B b2\nTS \n");
             std::filesystem::rename(st, p);
             std::filesystem::rename(l, p);
         }},
        {"a copy of the same bytes renamed over it",
         [](const std::string& p, const std::string& st, const std::string&) {
             std::filesystem::copy_file(p, st, std::filesystem::copy_options::overwrite_existing);
             std::filesystem::rename(st, p);
         }},
    };
    start(keys);
    bx::refresh_plugin_snapshot(false);
    add_session(1, "A", base_mtime + 10);
    add_session(2, "B", base_mtime + 10);
    for (const change_case& c : cases) {
        SCOPED_TRACE(c.name);
        bx::file_version loaded{};
        ASSERT_TRUE(bx::read_file_version(path_.c_str(), &loaded));
        // Past the file system's change clock tick, so the change shows.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        c.change(path_, staged, linked);
        bx::file_version changed{};
        ASSERT_TRUE(bx::read_file_version(path_.c_str(), &changed));
        ASSERT_FALSE(bx::same_file_version(loaded, changed));
        refresh_after(2000, true);
        EXPECT_EQ(bx::g_plugin.refresh.loaded_change_seconds.load(), changed.change_seconds) << "reloaded";
        EXPECT_EQ(bx::g_plugin.refresh.loaded_change_nanoseconds.load(), changed.change_nanoseconds) << "reloaded";
        EXPECT_EQ(tables(), "F a : x | X:\n");
        EXPECT_EQ(queue(), queued{});
        EXPECT_EQ(sessions_of("A"), 1);
        EXPECT_EQ(sessions_of("B"), 1);
        EXPECT_EQ(kicked(), std::vector<std::string>{});
    }
}
#else
TEST_F(RefreshTest, ChangesThatKeepTheKeysReloadAndRevokeNobody) {
    GTEST_SKIP() << "chmod, chown, hard links and pre-1970 times as POSIX has them";
}
#endif

// Several versions written between two polls: only the last is read, and
// a key is revoked when it differs from the key loaded before, however many
// times it changed in between.
TEST_F(RefreshTest, KeyChangedTwiceBetweenTwoPolls) {
    struct history_case {
        const char* name;
        std::vector<std::string> keys_of_A;  // each written in turn
        bool revoked;
    };
    const history_case cases[] = {
        {"a1, a2, a3", {"a2", "a3"}, true},
        {"a1, a2, back to a1", {"a2", "a1"}, false},
        {"a1, removed, a1 again", {"", "a1"}, false},
    };
    for (const history_case& c : cases) {
        SCOPED_TRACE(c.name);
        start("K A a1\nK B b1\nTS \n");
        bx::refresh_plugin_snapshot(false);
        for (const std::string& key : c.keys_of_A) {
            ASSERT_TRUE(bx_test::replace_keeping_time(path_, (key.empty() ? "" : "K A " + key + "\n") + "K B b1\nTS \n"));
        }
        refresh_after(2000);
        EXPECT_EQ(queue(), (c.revoked ? queued{{"A", revocation_time()}} : queued{}));
        bx_test::cleanup_plugin();
    }
    start("F a x\n");  // for TearDown
}

TEST_F(RefreshTest, RevocationDropsSessionsFromBeforeTheChangeAndKicksOnce) {
    start("K A a1\nK B b1\nK C c1\nK D d1\nK E e1\nTS \n");
    bx::refresh_plugin_snapshot(false);
    rewrite("K E e1\nTS \n", base_mtime + 50);
    const int64_t revoked_at = revocation_time();
    add_session(1, "A", revoked_at - 10);
    add_session(2, "A", revoked_at + 10);
    add_session(3, "B", revoked_at + 10);
    add_session(4, "D", revoked_at);
    add_session(5, "E", revoked_at - 10);
    refresh_after(2000, true);

    struct expected_user {
        const char* username;
        int sessions;
    };
    const expected_user users[] = {
        {"A", 0},  // one session before the change: the newer one goes too
        {"B", 1},  // only a newer session: kept
        {"C", 0},  // no session at all
        {"D", 0},  // a session at the very second of the change
        {"E", 1},  // not revoked
    };
    for (const expected_user& u : users) EXPECT_EQ(sessions_of(u.username), u.sessions) << u.username;
    EXPECT_EQ(kicked(), (std::vector<std::string>{"A", "D"}));
    EXPECT_EQ(queue(), queued{}) << "every queued user leaves the queue";
    refresh_after(10, true);
    EXPECT_EQ(kicked().size(), 2u) << "a revocation is carried out once";
}

TEST_F(RefreshTest, RevocationsOnlyWhenTheCallerAsks) {
    start("K A a1\nTS \n");
    bx::refresh_plugin_snapshot(false);
    add_session(1, "A", base_mtime);
    rewrite("TS \n", base_mtime + 1);
    refresh_after(2000, false);
    refresh_after(2000, false);
    EXPECT_EQ(queue(), (queued{{"A", revocation_time()}}));
    EXPECT_EQ(sessions_of("A"), 1);
    EXPECT_TRUE(bx_test::kicks().empty());
    refresh_after(1, true);
    EXPECT_EQ(sessions_of("A"), 0);
    EXPECT_EQ(kicked(), std::vector<std::string>{"A"});
}

TEST_F(RefreshTest, WithoutTheBrokersKickSessionsAreStillDropped) {
    start("K A a1\nTS \n");
    bx::refresh_plugin_snapshot(false);
    bx::g_plugin.kick_client_fn = nullptr;
    add_session(1, "A", base_mtime);
    rewrite("TS \n", base_mtime + 1);
    refresh_after(2000, true);
    EXPECT_EQ(sessions_of("A"), 0);
    EXPECT_TRUE(bx_test::kicks().empty());
}

// A kick that asks another thread to take both locks: if the plugin called
// it with a lock held, that thread could not finish while the kick runs.
std::mutex g_probe_mutex;
std::vector<std::future<void>> g_probes;
std::atomic<int> g_kicks_with_locks_free{0};
std::atomic<int> g_kicks_total{0};

int probing_kick(const char*, bool) {
    ++g_kicks_total;
    auto probe = std::async(std::launch::async, [] {
        { bx::lock_guard hold(bx::g_plugin.snapshot_lock); }
        { bx::lock_guard hold(bx::g_plugin.sessions_lock); }
    });
    if (probe.wait_for(std::chrono::seconds(10)) == std::future_status::ready) ++g_kicks_with_locks_free;
    std::lock_guard<std::mutex> hold(g_probe_mutex);
    g_probes.push_back(std::move(probe));  // never waited for while the kick runs
    return 0;
}

TEST_F(RefreshTest, BrokerIsCalledWithNoLockHeld) {
    start("K A a1\nK B b1\nTS \n");
    bx::refresh_plugin_snapshot(false);
    bx::g_plugin.kick_client_fn = probing_kick;
    add_session(1, "A", base_mtime);
    add_session(2, "B", base_mtime);
    rewrite("TS \n", base_mtime + 1);
    refresh_after(2000, true);
    {
        std::lock_guard<std::mutex> hold(g_probe_mutex);
        for (auto& probe : g_probes) probe.wait();
        g_probes.clear();
    }
    EXPECT_EQ(g_kicks_total.load(), 2);
    EXPECT_EQ(g_kicks_with_locks_free.load(), 2);
}

TEST_F(RefreshTest, TwoThreadsRefreshingAtOnceLoadOneTimeOnce) {
    start("F a x\n");
    bx::refresh_plugin_snapshot(false);
    // Allocation attempts of one reload of this file, measured alone.
    rewrite("F b y\n", base_mtime + 1);
    clock_.advance_tick(2000);
    long before = bx::alloc_testing::attempts();
    bx::refresh_plugin_snapshot(false);
    long one_load = bx::alloc_testing::attempts() - before;
    ASSERT_GT(one_load, 0);

    for (int round = 0; round < 20; ++round) {
        rewrite("F c" + std::to_string(round) + " z\n", base_mtime + 2 + round);
        clock_.advance_tick(2000);
        std::atomic<int> ready{0};
        before = bx::alloc_testing::attempts();
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([&ready] {
                ++ready;
                while (ready.load() < 4) std::this_thread::yield();
                bx::refresh_plugin_snapshot(true);
            });
        }
        for (std::thread& thread : threads) thread.join();
        EXPECT_EQ(bx::alloc_testing::attempts() - before, one_load) << "round " << round;
        EXPECT_EQ(tables(), "F c" + std::to_string(round) + " : z | X:\n") << "round " << round;
    }
}

// A reload that loses any allocation is not put in force: the tables, the
// key list and the recorded version stay, nobody is queued, and the next
// poll loads the version whole.
TEST_F(RefreshTest, ReloadWithEachAllocationFailingInTurn) {
    const std::string in_force = "F a x\nK A a1\nK B b1\nK C c1\nTS \n";
    bool completed = false;
    for (long n = 1; !completed; ++n) {
        start(in_force);
        bx::refresh_plugin_snapshot(false);
        rewrite("F b y\nTS \n", base_mtime + 1);
        clock_.advance_tick(2000);
        bx::alloc_testing::fail_at(n);
        bx::refresh_plugin_snapshot(false);
        completed = !bx::alloc_testing::failure_injected();
        bx::alloc_testing::reset();
        const int64_t at_time = revocation_time();
        const queued all = {{"A", at_time}, {"B", at_time}, {"C", at_time}};
        // A failure after the swap (the queue's own index) loses nobody.
        if (!completed && tables() != "F b : y | X:\n") {
            EXPECT_EQ(bx::g_plugin.refresh.loaded_mtime_seconds.load(), base_mtime) << "allocation " << n;
            EXPECT_EQ(tables(), "F a : x | X:\n") << "allocation " << n;
            EXPECT_EQ(queue(), queued{}) << "allocation " << n;
            refresh_after(2000);
        }
        EXPECT_EQ(bx::g_plugin.refresh.loaded_mtime_seconds.load(), base_mtime + 1) << "allocation " << n;
        EXPECT_EQ(tables(), "F b : y | X:\n") << "allocation " << n;
        EXPECT_EQ(queue(), all) << "allocation " << n;
        bx_test::cleanup_plugin();
        EXPECT_EQ(bx_test::live_blocks(), live_at_start_) << "allocation " << n << " leaks";
    }
}

}  // namespace
