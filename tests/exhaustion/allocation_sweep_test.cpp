// Exhausted memory on every entry point path: each operation is rerun with
// the N-th allocation failing, N = 1, 2, 3 ... until a run completes without
// an injected failure. Every run must end in a safe result (a refused login
// or one without a session, a denied access or the right answer, a whole
// snapshot in force or the previous one kept) and leave no block behind.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "exhaustion/exhaustion_world.h"
#include "plugin/plugin_state.h"
#include "support/fake_broker.h"
#include "support/plugin_inspect.h"
#include "support/test_clock.h"
#include "util/alloc.h"

namespace bx_test::exhaustion {
namespace {

// What one run left behind.
struct observation {
    int result = -1;
    bool injected = false;
    long leaked_blocks = 0;
    int auth_requests = 0;  // logins the service received during the operation
    std::optional<snapshot_view> snapshot;
    std::vector<session_view> sessions;
    std::vector<std::string> kicked;
    std::vector<std::string> queue;
    std::vector<std::string> prefixes;
    std::string server_id;
    int64_t loaded_mtime_seconds = 0;
};

struct operation {
    const char* id;                    // the test's name
    const char* name;
    int expected;                      // the result when no allocation fails
    std::function<void(test_clock&)> arrange;
    std::function<int(test_clock&)> act;
    // Adds failures for a run that is not a safe outcome of `reference`.
    std::function<void(const observation& seen, const observation& reference)> judge;
    bool act_cleans_up = false;
};

// The plugin up with the first snapshot, after the first check (which
// reloads the file and fetches the identity once), with `users` logged in.
void start_broker(const std::vector<std::string>& users) {
    ASSERT_TRUE(write_snapshot(snapshot_path(), first_snapshot, first_mtime));
    ASSERT_EQ(init_plugin(plugin_options()), 0);
    ASSERT_EQ(check(4, "nobody", "brixalert/0a1b2c3d/heartbeat"), 0);
    for (const auto& user : users) ASSERT_EQ(log_in(user), 0) << user;
}

const std::vector<std::string> all_users = {"plain", "star", "scoped", "publisher", "plugin_key_k"};

std::optional<session_view> session_in(const observation& seen, const std::string& client_name) {
    for (const auto& session : seen.sessions) {
        if (session.client == client_of(client_name)) return session;
    }
    return std::nullopt;
}

bool same_session(const session_view& a, const session_view& b) {
    return a.username == b.username && a.topic_id == b.topic_id && a.features_absent == b.features_absent &&
           a.scope_sid == b.scope_sid && a.publish_sid == b.publish_sid && a.features == b.features &&
           a.login_time == b.login_time;
}

// A session filled from the answer for "full" with any of its values lost.
void expect_partial_full_session(const session_view& session) {
    EXPECT_EQ(session.username, "full");
    EXPECT_TRUE(session.scope_sid == "SC1" || session.scope_sid.empty()) << session.scope_sid;
    EXPECT_TRUE(session.publish_sid == "P1" || session.publish_sid.empty()) << session.publish_sid;
    EXPECT_TRUE(is_subsequence(session.features, {"alpha", "beta", "feed.*"}));
    if (session.features_absent) EXPECT_TRUE(session.features.empty());
    // Features present means the value was split, so its topic_id= token won.
    if (!session.features.empty()) EXPECT_EQ(session.topic_id, "T9");
    EXPECT_TRUE(session.topic_id == "T9" || session.topic_id == "X1" || session.topic_id.empty())
        << session.topic_id;
    EXPECT_EQ(session.login_time, login_calendar);
}

void judge_init(const observation& seen, const observation& reference) {
    EXPECT_EQ(seen.result, 0);
    EXPECT_TRUE(is_subsequence(seen.prefixes, reference.prefixes));
    EXPECT_TRUE(seen.server_id == server_id || seen.server_id.empty()) << seen.server_id;
    std::string why;
    EXPECT_TRUE(is_partial_of(*seen.snapshot, *reference.snapshot, &why)) << why;
    const snapshot_view& tables = *seen.snapshot;
    bool nothing_read = tables.grants.empty() && tables.rules.empty() && tables.key_topics.empty();
    EXPECT_TRUE(tables.key_list_loaded || (nothing_read && tables.keys.empty()))
        << "the TS mark was read, so the key list must be installed";
}

// A login that is refused, accepted without a session on an empty table,
// or accepted with a session holding part of the answer.
void judge_first_login(const observation& seen, const observation&) {
    auto session = session_in(seen, "full");
    if (seen.result == 11) {
        EXPECT_FALSE(session.has_value()) << "a refused login leaves no session";
    } else {
        EXPECT_EQ(seen.result, 0);
        if (session) expect_partial_full_session(*session);
    }
}

// The client had the session of "former": a refusal before the request
// was sent may keep it, one after it must drop it.
void judge_second_login(const observation& seen, const observation&) {
    auto session = session_in(seen, "full");
    if (seen.result == 11) {
        if (session) {
            EXPECT_EQ(seen.auth_requests, 0) << "the service answered, yet the old session stayed";
            EXPECT_EQ(session->username, "former");
            EXPECT_EQ(session->topic_id, "OLD");
            EXPECT_EQ(session->features, (std::vector<std::string>{"old1", "old2"}));
        }
    } else {
        EXPECT_EQ(seen.result, 0);
        ASSERT_TRUE(session.has_value()) << "the client's own record is always there to refill";
        expect_partial_full_session(*session);
    }
}

void judge_access(const observation& seen, const observation& reference) {
    EXPECT_TRUE(seen.result == reference.result || seen.result == 12)
        << "got " << seen.result << ", right answer " << reference.result;
}

bool holds_key(const snapshot_view& snapshot, const std::string& username, const std::string& key) {
    for (const auto& record : snapshot.keys) {
        if (record.fields[0] == username) return record.fields[1] == key;
    }
    return false;
}

// The rewrite is put in force whole or not at all: a load that lost an
// allocation leaves the first snapshot, its version and the queue as they
// were (nobody is kicked; the next poll loads the rewrite). A load in force
// has queued every revocation; carrying them out may still lose some, and
// a user is kicked exactly when its sessions are gone.
void judge_reload(const observation& seen, const observation& reference) {
    judge_access(seen, reference);
    const snapshot_view& tables = *seen.snapshot;
    std::string why;
    const bool kept_first = seen.loaded_mtime_seconds == first_mtime;
    if (kept_first) {
        EXPECT_TRUE(seen.injected) << "only a lost allocation keeps the first snapshot";
        EXPECT_TRUE(holds_key(tables, "scoped", "key-scoped")) << "the first key list stays";
        EXPECT_TRUE(holds_key(tables, "star", "key-star"));
    } else {
        EXPECT_EQ(seen.loaded_mtime_seconds, second_mtime);
        EXPECT_TRUE(is_partial_of(tables, *reference.snapshot, &why) && is_partial_of(*reference.snapshot, tables, &why))
            << "a load in force is the whole rewrite: " << why;
    }
    std::set<std::string> may_be_kicked;
    if (!kept_first) may_be_kicked.insert(reference.kicked.begin(), reference.kicked.end());
    std::set<std::string> kicked(seen.kicked.begin(), seen.kicked.end());
    EXPECT_EQ(kicked.size(), seen.kicked.size()) << "a user was kicked twice";
    for (const auto& user : kicked) EXPECT_TRUE(may_be_kicked.count(user)) << user << " kicked";
    for (const auto& user : {"plain", "scoped", "star"}) {
        EXPECT_EQ(kicked.count(user) == 1, !session_in(seen, user).has_value())
            << user << ": kicked exactly when its session was dropped";
    }
    for (const auto& user : {"publisher", "plugin_key_k"}) {
        EXPECT_TRUE(session_in(seen, user).has_value()) << user << " has no key line and stays";
    }
    EXPECT_TRUE(seen.queue.empty()) << "the check carries out every queued revocation";
    if (!seen.injected) {
        EXPECT_EQ(kicked, (std::set<std::string>{"plain", "scoped"})) << "changed and removed keys";
    }
}

operation access_case(const char* id, const char* name, int expected, int access, const char* user, const char* topic) {
    std::string who = user;
    std::string what = topic;
    return {id, name, expected, [](test_clock&) { start_broker(all_users); },
            [access, who, what](test_clock&) { return check(access, who, what.c_str()); }, judge_access};
}

const std::vector<operation>& operations() {
    auto judge_nothing = [](const observation&, const observation&) {};
    static const std::vector<operation> table = {
        {"Init", "init with options, identity fetch and a snapshot of every record kind", 0,
         [](test_clock&) { ASSERT_TRUE(write_snapshot(snapshot_path(), first_snapshot, first_mtime)); },
         [](test_clock&) { return init_plugin(plugin_options()); }, judge_init},
        {"FirstLogin", "login of a new client on an empty table", 0, [](test_clock&) { start_broker({}); },
         [](test_clock&) { return log_in("full"); }, judge_first_login},
        {"LoginAgain", "login again of a logged-in client", 0, [](test_clock&) { start_broker({"former", "plain"}); },
         [](test_clock&) { return log_in("full"); }, judge_second_login},
        access_case("PublishSidInbox", "publish-sid inbox write", 0, 2, "publisher", "inbox/p1/x"),
        access_case("ScopeSidAlert", "scope-sid alert read", 0, 1, "scoped", "brixalert/sc1/logs/private/x"),
        access_case("ScopeSidView", "scope-sid view read through an alternation", 0, 1, "scoped", "brixview/sc1/states/a/b"),
        access_case("PublicLog", "public log read", 0, 1, "plain", "brixalert/0a1b2c3d/logs/public/x"),
        access_case("PublicLogExcluded", "public log excluded by an alternation", 12, 1, "plain",
                    "brixalert/0a1b2c3d/logs/public/secret"),
        access_case("PrivateLog", "private log read", 0, 1, "plain", "brixalert/0a1b2c3d/logs/private/x"),
        access_case("Ping", "ping read", 0, 1, "plain", "brixalert/0a1b2c3d/ping/private/y"),
        access_case("PrivateActions", "private actions read", 0, 1, "plain", "brixalert/0a1b2c3d/actions/private"),
        access_case("ActionsResponse", "actions response write", 0, 2, "plain", "brixalert/0a1b2c3d/actions/T7/response"),
        access_case("FeedRule", "feed through an access rule with captures", 0, 4, "plain",
                    "brixview/0a1b2c3d/feed/news/sport"),
        access_case("FeedRuleExcluded", "feed through a public rule whose name is excluded", 12, 1, "plain",
                    "brixview/0a1b2c3d/feed/rule/z"),
        access_case("ProtectedSubscribe", "feed subscription under a protected prefix with a '+' level", 0, 4, "plain",
                    "brixview/+/feed/internal/x"),
        access_case("ProtectedRead", "feed read under a protected prefix without the feature *", 12, 1, "plain",
                    "brixview/+/feed/internal/x"),
        access_case("ProtectedReadStar", "feed read under a protected prefix with the feature *", 0, 1, "star",
                    "brixview/+/feed/internal/x"),
        access_case("PrivateFeedSubscribe", "private feed subscription beside a protected prefix", 12, 4, "plain",
                    "brixview/+/feed/private/x"),
        access_case("States", "states read", 0, 1, "plain", "brixview/0a1b2c3d/states/room/temp"),
        access_case("PluginKey", "plugin-key user read", 0, 1, "plugin_key_k", "brixalert/0a1b2c3d/logs/public/k"),
        {"Reload", "snapshot reload that revokes users, carried out by a check", 0,
         [](test_clock& clock) {
             start_broker(all_users);
             ASSERT_TRUE(write_snapshot(snapshot_path(), second_snapshot, second_mtime));
             clock.advance_tick(2001);
         },
         [](test_clock&) { return check(4, "nobody", "brixalert/0a1b2c3d/heartbeat"); }, judge_reload},
        {"Cleanup", "cleanup", 0, [](test_clock&) { start_broker(all_users); },
         [](test_clock&) {
             cleanup_plugin();
             return 0;
         },
         judge_nothing, true},
    };
    return table;
}

observation run_once(const operation& op, long failing_allocation) {
    observation seen;
    const long baseline = live_blocks();
    {
        test_clock clock(start_tick, login_calendar);
        reset_fake_broker();
        op.arrange(clock);
        reset_fake_broker();
        const int requests_before = service().count("/internal/auth");
        bx::alloc_testing::fail_at(failing_allocation);
        seen.result = op.act(clock);
        seen.injected = bx::alloc_testing::failure_injected();
        bx::alloc_testing::reset();
        seen.auth_requests = service().count("/internal/auth") - requests_before;
        for (const auto& call : kicks()) seen.kicked.push_back(call.username);
        if (!op.act_cleans_up) {
            seen.snapshot = view_snapshot();
            seen.sessions = view_sessions();
            seen.queue = view_revocation_queue();
            for (int32_t i = 0; i < bx::g_plugin.options.protected_prefixes.count; ++i) {
                seen.prefixes.emplace_back(bx::g_plugin.options.protected_prefixes.items[i]);
            }
            {
                bx::lock_guard hold(bx::g_plugin.server_id_lock);
                seen.server_id = bx::g_plugin.identity.server_id;
            }
            seen.loaded_mtime_seconds = bx::g_plugin.refresh.loaded_mtime_seconds.load();
            cleanup_plugin();
        }
    }
    seen.leaked_blocks = live_blocks() - baseline;
    return seen;
}

class AllocationSweep : public ::testing::TestWithParam<size_t> {};

TEST_P(AllocationSweep, EndsSafelyWithNothingLeaked) {
    ASSERT_GT(service().port(), 0);
    const operation& op = operations()[GetParam()];
    SCOPED_TRACE(op.name);
    const observation reference = run_once(op, 0);
    ASSERT_FALSE(reference.injected);
    ASSERT_EQ(reference.result, op.expected) << "without any failure";
    ASSERT_EQ(reference.leaked_blocks, 0);
    op.judge(reference, reference);
    constexpr long most_allocations = 5000;
    for (long n = 1; n <= most_allocations; ++n) {
        SCOPED_TRACE("allocation " + std::to_string(n) + " failing");
        const observation seen = run_once(op, n);
        EXPECT_EQ(seen.leaked_blocks, 0);
        op.judge(seen, reference);
        if (HasFailure()) return;  // the first faulty run is the one to read
        if (!seen.injected) {
            EXPECT_EQ(seen.result, reference.result) << "no failure was injected";
            RecordProperty("runs", static_cast<int>(n));
            return;
        }
    }
    ADD_FAILURE() << "still failing allocations after " << most_allocations << " runs";
}

INSTANTIATE_TEST_SUITE_P(EveryPath, AllocationSweep, ::testing::Range<size_t>(0, operations().size()),
                         [](const ::testing::TestParamInfo<size_t>& info) {
                             return std::string(operations()[info.param].id);
                         });

}  // namespace
}  // namespace bx_test::exhaustion
