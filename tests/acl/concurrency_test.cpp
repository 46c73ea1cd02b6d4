// Access checks on several threads while clients log in again and the
// snapshot is rewritten and reloaded: every answer stays the one the
// unchanging rules give. Meant for the thread sanitizer build as much as
// for the answers.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "access_world.h"
#include "support/test_clock.h"

namespace {

using namespace acl_test;

// The fixture adds nothing of its own, so the test uses the access_world helpers (add_account,
// start, login, check_access, rewrite_snapshot) unchanged.
class AccessConcurrencyTest : public access_world {};

TEST_F(AccessConcurrencyTest, ChecksDuringLoginsAndReloadsKeepTheirAnswers) {
    // The churn thread rewrites exactly this text on every round, so each reload brings back the
    // same rules and every expected answer in the case table holds before, during and after a
    // reload.
    const std::string snapshot =
        "F user logs.public.* states.a.b\n"
        "F scoper relay.sc1.logs.private.x\n"
        "F plugin_key_a *\n"
        "S plugin_key_a brixview/+/feed/#\n"
        "R 1 brixview/+/feed/+/+ feed.{1}.{2} public\n";
    add_account("user", {.features = "", .topic_id = "T1"});
    add_account("scoper", {.scope_sid = "sc1"});
    add_account("plugin_key_a", {.features = "*"});
    bx_test::test_clock clock;
    start(snapshot, "0a1b2c3d", {"brixview/feed/internal"});
    // Handle 9 is never logged in, so "anon" has no session: its subscribe to the status topic is
    // expected allowed, while a read of the same topic is expected denied.
    std::map<std::string, struct mosquitto*> clients{
        {"user", login(1, "user")}, {"scoper", login(2, "scoper")}, {"plugin_key_a", login(3, "plugin_key_a")},
        {"anon", client_handle(9)}};
    const std::vector<access_case> cases = {
        {"user", rd, "brixalert/0a1b2c3d/logs/public/x", allowed},
        {"user", rd, "brixview/0a1b2c3d/states/a/b", allowed},
        {"user", rd, "brixview/0a1b2c3d/states/a/c", denied},
        {"user", rd, "brixview/0a1b2c3d/feed/news/sport", allowed},
        {"user", rd, "brixview/0a1b2c3d/feed/internal/x/y", denied},
        {"user", wr, "brixalert/0a1b2c3d/actions/T1/response", allowed},
        {"scoper", rd, "brixalert/sc1/logs/private/x", allowed},
        {"scoper", rd, "brixalert/sc1/logs/private/y", denied},
        {"plugin_key_a", rd, "brixview/0a1b2c3d/feed/internal/x/y", allowed},
        {"plugin_key_a", rd, "brixview/0a1b2c3d/status", denied},
        {"anon", sub, "brixview/0a1b2c3d/status", allowed},
        {"anon", rd, "brixview/0a1b2c3d/status", denied},
    };
    std::atomic<bool> stop_churn{false};
    std::atomic<int> wrong{0};
    auto run_checks = [&] {
        // Each checker runs 200 rounds of the 12 cases, 2400 checks per thread, which spreads them
        // across many churn iterations.
        for (int round = 0; round < 200; ++round) {
            for (const access_case& c : cases) {
                // Counted rather than asserted, because a failed EXPECT inside a worker thread
                // would only say that something went wrong; the single count is checked after the
                // join.
                if (check_access(clients.at(c.who), c.access, c.topic.c_str()) != c.expected) ++wrong;
            }
        }
    };
    std::thread churn([&] {
        // The mtime starts fixed and is incremented before each rewrite, so every rewritten file
        // carries a newer mtime than the one before it.
        int64_t mtime = 1800000000;
        while (!stop_churn.load()) {
            rewrite_snapshot(snapshot, ++mtime);
            clock.advance_tick(2001);
            login(1, "user");
            login(2, "scoper");
        }
    });
    std::thread first(run_checks);
    std::thread second(run_checks);
    first.join();
    second.join();
    // Churn is stopped only after both checkers have joined, so logins and reloads keep running
    // during every check.
    stop_churn = true;
    churn.join();
    EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
