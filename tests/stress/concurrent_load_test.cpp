// Logins, refusals and access checks on several threads while another
// thread rewrites the snapshot every few milliseconds with new credential
// keys, for a bounded time. Run under ThreadSanitizer it shows the absence
// of data races; the end state shows that no session was duplicated or
// mixed up, that answers that cannot change never changed, and that
// revocation dropped and kicked exactly the users it had to. The plugin logs
// everything meanwhile, so its log is raced too.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "plugin/plugin_state.h"
#include "stress/stress_world.h"
#include "support/fake_broker.h"
#include "support/plugin_inspect.h"
#include "support/snapshot_file.h"
#include "support/test_clock.h"

namespace bx_test::stress {
namespace {

constexpr int worker_count = 3;
constexpr auto run_time = std::chrono::milliseconds(2500);
constexpr int most_iterations = 20000;  // per worker
constexpr int most_rewrites = 1000;
// A day ahead of the real clock, so every rewrite's modification time is
// later than its change time (the real time of the write) and so is its
// revocation time.
const int64_t base_calendar = static_cast<int64_t>(std::time(nullptr)) + 86400;

// Rewrite `version` carries this modification time; the calendar is moved
// past it before the file is written, so a login stamped at or before it
// began before the rewrite existed.
int64_t mtime_of(int version) { return base_calendar + 10 * version; }

struct mosquitto* steady_handle(const std::string& user) {
    static const std::map<std::string, uintptr_t> numbers = {
        {"steady", 1}, {"scoped", 2}, {"publisher", 3}, {"plugin_key_s", 4}, {"nobody", 5}};
    return handle(numbers.at(user));
}

constexpr uintptr_t first_flip = 10, flip_count = 4;        // "steady", good or bad password
constexpr uintptr_t first_rotating = 20, rotating_count = 12;  // rot1..rot3, accepted only
constexpr uintptr_t late_handle = 50, ghost_handle = 51;

std::string rotating_user_of(uintptr_t number) {
    return rotating_users[(number - first_rotating) % 3];
}

// Whose session a handle may hold.
std::string owner_of(const void* client) {
    for (const auto& user : steady_users) {
        if (steady_handle(user) == client) return user;
    }
    for (uintptr_t n = first_flip; n < first_flip + flip_count; ++n) {
        if (client == handle(n)) return "steady";
    }
    for (uintptr_t n = first_rotating; n < first_rotating + rotating_count; ++n) {
        if (client == handle(n)) return rotating_user_of(n);
    }
    if (client == handle(late_handle)) return "late";
    return "(unknown handle)";
}

class ConcurrentLoad : public ::testing::Test {
protected:
    void SetUp() override {
        service_.on_request(answer_for);
        ASSERT_TRUE(service_.start());
        reset_fake_broker();
        baseline_ = live_blocks();
        path_ = scratch_path("stress_snapshot.txt");
        ASSERT_TRUE(write_snapshot(path_, snapshot_text(0), mtime_of(0) - 100));
        ASSERT_EQ(init_plugin({{"auth_port", std::to_string(service_.port())},
                               {"snapshot_path", path_},
                               {"protected_prefix", "brixview/feed/internal"},
                               // Every line the plugin writes, from every thread.
                               {"log", "all"}}),
                  0);
    }
    void TearDown() override {
        cleanup_plugin();
        EXPECT_EQ(live_blocks(), baseline_) << "blocks left after cleanup";
        service_.stop();
        std::remove(path_.c_str());
    }

    auth_fixture service_;
    std::string path_;
    long baseline_ = 0;
};

// What the workers saw that must not happen.
struct findings {
    std::atomic<int> changed_answers{0};
    std::atomic<int> wrong_login_results{0};
    std::mutex mutex;
    std::string first;
    void note(std::atomic<int>& counter, const std::string& what) {
        if (counter.fetch_add(1) == 0) {
            std::lock_guard<std::mutex> hold(mutex);
            if (first.empty()) first = what;
        }
    }
};

TEST_F(ConcurrentLoad, LoginsChecksAndRewritesKeepSessionsAndRevocationsExact) {
    test_clock clock(1000000, base_calendar);

    // The first check reloads the file and fetches the identity; then every
    // steady user logs in and the answers that must never change are noted.
    ASSERT_EQ(check(4, steady_handle("nobody"), "brixalert/0a1b2c3d/heartbeat"), 0);
    for (const auto& user : steady_users) ASSERT_EQ(log_in(steady_handle(user), user), 0) << user;
    std::vector<int> expected;
    int allowed = 0;
    for (const auto& access : steady_accesses) {
        expected.push_back(check(access.access, steady_handle(access.user), access.topic));
        allowed += expected.back() == 0 ? 1 : 0;
    }
    ASSERT_GT(allowed, 5) << "the steady accesses must not all be denied";

    findings seen;
    std::atomic<bool> stop{false};
    std::atomic<int> last_version{0};
    std::atomic<int> logins{0}, checks{0};
    std::vector<std::atomic<int>> accepted(rotating_count);
    const auto deadline = std::chrono::steady_clock::now() + run_time;

    std::thread writer([&] {
        for (int version = 1; version <= most_rewrites && !stop.load(); ++version) {
            clock.set_calendar(mtime_of(version) + 5);
            if (!write_snapshot(path_, snapshot_text(version), mtime_of(version))) continue;
            last_version.store(version);
            clock.advance_tick(2001);
            std::this_thread::sleep_for(std::chrono::milliseconds(3));
        }
    });

    std::vector<std::thread> workers;
    for (int w = 0; w < worker_count; ++w) {
        workers.emplace_back([&, w] {
            std::minstd_rand random(static_cast<unsigned>(w + 1));
            for (int i = 0; i < most_iterations && std::chrono::steady_clock::now() < deadline; ++i) {
                int action = static_cast<int>(random() % 6);
                (action <= 2 ? logins : checks).fetch_add(1);
                switch (action) {
                case 0: {  // a login of a rotating user's handle: the service accepts it,
                           // and only a revocation of its user carried out while the
                           // login waited for the service refuses it
                    uintptr_t n = first_rotating + random() % rotating_count;
                    int result = log_in(handle(n), rotating_user_of(n));
                    if (result == 0) accepted[n - first_rotating].fetch_add(1);
                    else if (result != 11) seen.note(seen.wrong_login_results, "rotating login result");
                    break;
                }
                case 1: {  // log a shared handle in or out
                    uintptr_t n = first_flip + random() % flip_count;
                    bool good = random() % 2 == 0;
                    int result = log_in(handle(n), "steady", good ? "secret" : "bad");
                    if (result != (good ? 0 : 11)) seen.note(seen.wrong_login_results, "flip login");
                    break;
                }
                case 2: {  // refused logins, and a steady user logging in again
                    if (log_in(handle(ghost_handle), "ghost") != 11) {
                        seen.note(seen.wrong_login_results, "ghost accepted");
                    }
                    const std::string& user = steady_users[random() % steady_users.size()];
                    if (log_in(steady_handle(user), user) != 0) {
                        seen.note(seen.wrong_login_results, user + " refused");
                    }
                    break;
                }
                case 3:
                case 4: {  // an access whose answer cannot change
                    size_t k = random() % steady_accesses.size();
                    const steady_access& access = steady_accesses[k];
                    int result = check(access.access, steady_handle(access.user), access.topic);
                    if (result != expected[k]) {
                        seen.note(seen.changed_answers, std::string(access.user) + " " + access.topic);
                    }
                    break;
                }
                default: {  // any family for a handle that may be revoked or logged out
                    size_t k = random() % steady_accesses.size();
                    uintptr_t n = random() % 2 == 0 ? first_rotating + random() % rotating_count
                                                    : first_flip + random() % flip_count;
                    int result = check(steady_accesses[k].access, handle(n), steady_accesses[k].topic);
                    if (result != 0 && result != 12) seen.note(seen.changed_answers, "result out of range");
                    break;
                }
                }
            }
        });
    }
    for (auto& worker : workers) worker.join();
    stop.store(true);
    writer.join();

    RecordProperty("logins", logins.load());
    RecordProperty("checks", checks.load());
    RecordProperty("rewrites", last_version.load());
    RecordProperty("kicks", static_cast<int>(kicks().size()));
    EXPECT_EQ(seen.changed_answers.load(), 0) << "first: " << seen.first;
    EXPECT_EQ(seen.wrong_login_results.load(), 0) << "first: " << seen.first;
    EXPECT_GT(last_version.load(), 1) << "the snapshot was rewritten";

    // At most one session per handle, each holding its handle's user.
    std::map<const void*, int> per_client;
    for (const auto& session : view_sessions()) {
        per_client[session.client] += 1;
        EXPECT_EQ(session.username, owner_of(session.client));
    }
    for (const auto& [client, count] : per_client) EXPECT_LE(count, 1) << owner_of(client);

    // Only users whose key changed were kicked, and a rotating handle whose
    // session is gone (only revocation removes one) saw its user kicked.
    std::set<std::string> kicked;
    for (const auto& call : kicks()) {
        kicked.insert(call.username);
        EXPECT_FALSE(call.with_will);
    }
    for (const auto& user : steady_users) EXPECT_EQ(kicked.count(user), 0u) << user;
    EXPECT_EQ(kicked.count("ghost"), 0u) << "a user without sessions is never kicked";
    for (uintptr_t n = first_rotating; n < first_rotating + rotating_count; ++n) {
        if (accepted[n - first_rotating].load() > 0 && !view_session(handle(n))) {
            EXPECT_EQ(kicked.count(rotating_user_of(n)), 1u) << rotating_user_of(n);
        }
    }

    // Settle: the last rewrite is loaded and its revocations carried out, so
    // no rotating user keeps a session stamped at or before its time.
    clock.advance_tick(2001);
    ASSERT_EQ(check(4, steady_handle("nobody"), "brixalert/0a1b2c3d/heartbeat"), 0);
    const int64_t last_mtime = bx::g_plugin.refresh.loaded_mtime_seconds.load();
    EXPECT_EQ(last_mtime, mtime_of(last_version.load()));
    for (const auto& session : view_sessions()) {
        if (owner_of(session.client) != session.username) continue;
        for (const auto& user : rotating_users) {
            if (session.username == user) {
                EXPECT_GT(session.login_time, last_mtime) << user << " kept a revoked session";
            }
        }
    }

    // One more rewrite: "late" logs in after its revocation time and keeps
    // its session unkicked; every other rotating user with a session is
    // dropped and kicked once.
    const int final_version = last_version.load() + 1;
    std::set<std::string> holding;
    for (const auto& session : view_sessions()) holding.insert(session.username);
    clock.set_calendar(mtime_of(final_version) + 5);
    ASSERT_EQ(log_in(handle(late_handle), "late"), 0);
    ASSERT_TRUE(write_snapshot(path_, snapshot_text(final_version), mtime_of(final_version)));
    reset_fake_broker();
    clock.advance_tick(2001);
    ASSERT_EQ(check(4, steady_handle("nobody"), "brixalert/0a1b2c3d/heartbeat"), 0);
    std::multiset<std::string> final_kicks;
    for (const auto& call : kicks()) final_kicks.insert(call.username);
    std::multiset<std::string> due;
    for (const auto& user : {"rot1", "rot2", "rot3"}) {
        if (holding.count(user)) due.insert(user);
    }
    EXPECT_EQ(final_kicks, due);
    std::multiset<std::string> logged_revocations;
    for (const auto& line : logged_lines()) {
        for (const auto& user : {"rot1", "rot2", "rot3"}) {
            if (line.text.find("revoked: user \"" + std::string(user) + "\"") != std::string::npos) {
                logged_revocations.insert(user);
            }
        }
    }
    EXPECT_EQ(logged_revocations, due) << "each revocation is logged once";
    EXPECT_TRUE(view_session(handle(late_handle)).has_value()) << "late logged in after the rewrite";
    for (const auto& session : view_sessions()) {
        EXPECT_TRUE(session.username != "rot1" && session.username != "rot2" && session.username != "rot3")
            << session.username << " kept a revoked session";
    }
}

}  // namespace
}  // namespace bx_test::stress
