// Logins answered later, as the version 5 module runs them: started, then
// driven by ticks until the auth service's answer completes them. The
// session is the one the blocking login fills; a login whose client the
// broker no longer waits for leaves none; a second login of the same client
// id or handle abandons the first; a revocation carried out in flight
// refuses it; logins beyond the limit of exchanges wait their turn, oldest
// first or, once the queue is overloaded, newest first; one that waits past
// its limit is refused unasked; the work per login stays small however long
// the queue; the answer never asks the broker about the client again, and
// one that comes after the client left says so; a login too old to be
// answered before its client gives up waits for the younger ones once
// clients were found gone; and every allocation
// failing in turn ends safely.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "login_test_base.h"
#include "metrics/metric_counters.h"
#include "platform/clock.h"
#include "session/give_up_horizon.h"
#include "plugin/broker_client.h"
#include "plugin/delayed_logins.h"
#include "session/logins_in_flight.h"
#include "util/alloc.h"

namespace {

using login_test::client_handle;
using login_test::session_of;

struct completion {
    std::string client_id;
    bool accepted;
};

struct broker_side {
    std::vector<completion> completions;
    bool lets_in = true;  // whether the broker still waits for the login
};

bool record_completion(const char* client_id, bool accepted, void* context) {
    auto* broker = static_cast<broker_side*>(context);
    broker->completions.push_back({client_id, accepted});
    return accepted && broker->lets_in;
}

class DelayedLoginTest : public login_test::login_test_base {
protected:
    bx::delayed_start start_login(mosquitto* client, const char* client_id, const char* username,
                                  const char* password) {
        bx_test::set_client_identity(client, client_id, username);
        return bx::start_delayed_login(bx::g_plugin.ticked.logins, client, username, password,
                                       bx::report_client(client), bx::system_tick_ms());
    }
    // Ticks every millisecond until no login is under way (10 s at most).
    void drive_all() {
        for (int i = 0; i < 10000 && bx::g_plugin.ticked.logins.count > 0; ++i) {
            bx::drive_delayed_logins(bx::g_plugin.ticked.logins, bx::system_tick_ms(), record_completion, &broker_);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    broker_side broker_;
};

TEST_F(DelayedLoginTest, SessionIsTheOneTheBlockingLoginFills) {
    start_plugin();
    accept_with(R"({"features":"feed.private logs","topic_id":"A1","scope_sid":"","publish_sid":"p9"})");
    mosquitto* blocking = client_handle(1);
    mosquitto* delayed = client_handle(2);
    ASSERT_EQ(login_test::login(blocking, "alice", "pw"), 0);
    ASSERT_EQ(start_login(delayed, "delayed-alice", "alice", "pw"), bx::delayed_start::answered_later);
    EXPECT_FALSE(session_of(delayed).has_value()) << "nothing before the answer";
    drive_all();
    ASSERT_EQ(broker_.completions.size(), 1u);
    EXPECT_EQ(broker_.completions[0].client_id, "delayed-alice");
    EXPECT_TRUE(broker_.completions[0].accepted);
    const auto expected = session_of(blocking);
    const auto got = session_of(delayed);
    ASSERT_TRUE(expected.has_value() && got.has_value());
    EXPECT_EQ(got->username, expected->username);
    EXPECT_EQ(got->topic_id, expected->topic_id);
    EXPECT_EQ(got->scope_sid, expected->scope_sid);
    EXPECT_EQ(got->publish_sid, expected->publish_sid);
    EXPECT_EQ(got->features, expected->features);
    EXPECT_EQ(got->features_absent, expected->features_absent);
    // The request is the blocking login's, byte for byte.
    const std::vector<bx_test::auth_request> seen = server_.requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].body, seen[0].body);
}

TEST_F(DelayedLoginTest, OutcomeAndSessionForEachEnding) {
    struct ending_case {
        const char* name;
        bx_test::auth_reply reply;
        bool broker_waits;
        bool accepted;
        bool keeps_session;
    };
    const ending_case cases[] = {
        {"accepted", bx_test::http_reply(200, R"({"topic_id":"A1"})"), true, true, true},
        {"refused by the service", bx_test::http_reply(401), true, false, false},
        {"service closes without a byte", bx_test::close_reply(), true, false, false},
        {"accepted, but the client left meanwhile", bx_test::http_reply(200, R"({"topic_id":"A1"})"), false, true,
         false},
    };
    start_plugin();
    mosquitto* client = client_handle(3);
    for (const ending_case& c : cases) {
        // Each case starts with an older session of the same handle.
        server_.answer("/internal/auth", bx_test::http_reply(200, R"({"topic_id":"OLD"})"));
        ASSERT_EQ(login_test::login(client, "alice", "pw"), 0) << c.name;
        server_.answer("/internal/auth", c.reply);
        broker_ = broker_side{};
        broker_.lets_in = c.broker_waits;
        ASSERT_EQ(start_login(client, "c3", "alice", "pw"), bx::delayed_start::answered_later) << c.name;
        drive_all();
        ASSERT_EQ(broker_.completions.size(), 1u) << c.name;
        EXPECT_EQ(broker_.completions[0].accepted, c.accepted) << c.name;
        const auto session = session_of(client);
        EXPECT_EQ(session.has_value(), c.keeps_session) << c.name;
        if (session.has_value()) EXPECT_EQ(session->topic_id, "A1") << c.name;
    }
}

// A new login of the same client id, or of the same client handle, means
// the broker let the first client go: its exchange is given up and nothing
// is ever completed for it.
TEST_F(DelayedLoginTest, SecondLoginOfTheSameIdOrHandleAbandonsTheFirst) {
    start_plugin();
    bx_test::auth_reply late = bx_test::http_reply(200, R"({"topic_id":"A1"})");
    late.delay_before_ms = 200;
    server_.answer("/internal/auth", late);
    struct second_case {
        const char* name;
        uintptr_t second_handle;
        const char* second_id;
    };
    const second_case cases[] = {
        {"same client id, another handle", 5, "first"},
        {"same handle, another client id", 4, "second"},
    };
    for (const second_case& c : cases) {
        broker_ = broker_side{};
        ASSERT_EQ(start_login(client_handle(4), "first", "alice", "pw"), bx::delayed_start::answered_later);
        ASSERT_EQ(start_login(client_handle(c.second_handle), c.second_id, "bob", "pw"),
                  bx::delayed_start::answered_later);
        EXPECT_EQ(bx::g_plugin.ticked.logins.count, 1) << c.name;
        drive_all();
        ASSERT_EQ(broker_.completions.size(), 1u) << c.name;
        EXPECT_EQ(broker_.completions[0].client_id, c.second_id) << c.name;
        const auto session = session_of(client_handle(c.second_handle));
        ASSERT_TRUE(session.has_value()) << c.name;
        EXPECT_EQ(session->username, "bob") << c.name;
        bx::lock_guard hold(bx::g_plugin.sessions_lock);
        bx::drop_client_session(bx::g_plugin.sessions, client_handle(4));
        bx::drop_client_session(bx::g_plugin.sessions, client_handle(5));
    }
}

// A revocation of the user carried out while the service is asked finds no
// session to drop; the login learns of it when its answer comes.
TEST_F(DelayedLoginTest, RevocationCarriedOutInFlightRefusesTheLogin) {
    start_plugin();
    bx_test::auth_reply late = bx_test::http_reply(200, R"({"topic_id":"A1"})");
    late.delay_before_ms = 100;
    server_.answer("/internal/auth", late);
    mosquitto* client = client_handle(6);
    ASSERT_EQ(start_login(client, "c6", "alice", "pw"), bx::delayed_start::answered_later);
    {
        bx::lock_guard hold(bx::g_plugin.sessions_lock);
        bx::note_revocation(bx::g_plugin.logins, "alice", bx::calendar_seconds() + 1);
    }
    drive_all();
    ASSERT_EQ(broker_.completions.size(), 1u);
    EXPECT_FALSE(broker_.completions[0].accepted);
    EXPECT_FALSE(session_of(client).has_value());
}

// Past the limit of exchanges under way, logins wait in the table and start
// as earlier ones finish: oldest first while the queue drains, newest first
// once its oldest login has waited past the overload target (the clients
// who waited longest are the likeliest to have given up). The service never
// sees more at once, every login is completed, and one whose client leaves
// while it waits is never sent at all.
TEST_F(DelayedLoginTest, LoginsBeyondTheLimitWaitTheirTurn) {
    struct order_case {
        const char* name;
        uint32_t overload_after_ms;
        // The logins as the service is asked, in pairs started by the same
        // tick (either order) and then alone.
        std::vector<std::vector<std::string>> rounds;
    };
    const order_case cases[] = {
        {"never overloaded: oldest first", 600000, {{"u0", "u1"}, {"u2", "u3"}, {"u4"}}},
        {"overloaded: newest first", 1, {{"u0", "u1"}, {"u3", "u4"}, {"u2"}}},
    };
    for (const order_case& c : cases) {
        SCOPED_TRACE(c.name);
        start_plugin();
        broker_ = broker_side{};
        bx::g_plugin.ticked.logins.most_under_way = 2;
        bx::g_plugin.ticked.logins.overload_after_ms = c.overload_after_ms;
        std::mutex mutex;
        int at_once = 0;
        int most_at_once = 0;
        std::vector<std::string> asked;
        server_.on_request([&](const bx_test::auth_request& request) {
            {
                std::lock_guard<std::mutex> hold(mutex);
                most_at_once = std::max(most_at_once, ++at_once);
                asked.push_back(bx_test::string_member(request.body, "username"));
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            std::lock_guard<std::mutex> hold(mutex);
            --at_once;
            return bx_test::http_reply(200, R"({"topic_id":"A1"})");
        });
        const char* users[] = {"u0", "u1", "u2", "u3", "u4", "u5"};
        for (uintptr_t i = 0; i < 6; ++i) {
            const std::string id = "w" + std::to_string(i);
            ASSERT_EQ(start_login(client_handle(20 + i), id.c_str(), users[i], "pw"),
                      bx::delayed_start::answered_later);
        }
        EXPECT_EQ(bx::g_plugin.ticked.logins.waiting, 4);
        // The client of the last one leaves while it waits.
        bx::abandon_delayed_login(bx::g_plugin.ticked.logins, client_handle(25));
        EXPECT_EQ(bx::g_plugin.ticked.logins.waiting, 3);
        drive_all();
        EXPECT_EQ(bx::g_plugin.ticked.logins.count, 0);
        EXPECT_EQ(bx::g_plugin.ticked.logins.waiting, 0);
        ASSERT_EQ(broker_.completions.size(), 5u);
        for (const completion& done : broker_.completions) EXPECT_TRUE(done.accepted) << done.client_id;
        {
            std::lock_guard<std::mutex> hold(mutex);
            EXPECT_EQ(most_at_once, 2);
            ASSERT_EQ(asked.size(), 5u) << "the login that was let go is never sent";
            std::vector<std::vector<std::string>> rounds;
            for (size_t at = 0; at < asked.size(); at += 2) {
                std::vector<std::string> round(asked.begin() + at, asked.begin() + std::min(at + 2, asked.size()));
                std::sort(round.begin(), round.end());
                rounds.push_back(round);
            }
            EXPECT_EQ(rounds, c.rounds);
        }
        for (uintptr_t i = 0; i < 5; ++i) EXPECT_TRUE(session_of(client_handle(20 + i)).has_value()) << i;
        stop_plugin();
        server_.on_request(nullptr);
    }
}

// With a known give-up horizon the oldest login that can still be answered
// before its client gives up starts first, and one too old for that waits
// until none that can is left (then it is still asked, never refused for
// it). Without enough evidence, with evidence past its window, or with a
// horizon shrunk to the floor by clients leaving at once, the order is the
// one without a horizon (newest first, the queue being overloaded).
TEST_F(DelayedLoginTest, LoginTooOldToFinishWaitsWhileOneThatCanIsAsked) {
    struct horizon_case {
        const char* name;
        int gone;                 // clients found gone, each 3 s after its login arrived...
        uint64_t gone_age;
        int64_t gone_at;          // ...this long after the first login arrived
        std::vector<std::string> asked;
    };
    const horizon_case cases[] = {
        {"no evidence", 0, 0, 0, {"blocker", "young", "mid", "old"}},
        {"too few clients found gone", 3, 3000, 0, {"blocker", "young", "mid", "old"}},
        {"enough clients found gone", 4, 3000, 0, {"blocker", "mid", "young", "old"}},
        {"evidence past its window", 4, 3000, -31000, {"blocker", "young", "mid", "old"}},
        {"clients leaving at once", 100, 5, 0, {"blocker", "young", "mid", "old"}},
    };
    for (const horizon_case& c : cases) {
        SCOPED_TRACE(c.name);
        start_plugin();
        broker_ = broker_side{};
        bx::delayed_logins& logins = bx::g_plugin.ticked.logins;
        logins.most_under_way = 1;
        std::mutex mutex;
        std::vector<std::string> asked;
        server_.on_request([&](const bx_test::auth_request& request) {
            {
                std::lock_guard<std::mutex> hold(mutex);
                asked.push_back(bx_test::string_member(request.body, "username"));
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            return bx_test::http_reply(200, R"({"topic_id":"A1"})");
        });
        // The service has been answering in 100 ms.
        for (int i = 0; i < 10; ++i) bx::note_exchange_time(logins.horizon, 100);
        const uint64_t base = bx::system_tick_ms() + 40000;
        for (int i = 0; i < c.gone; ++i) {
            bx::note_client_gone(logins.horizon, c.gone_age, static_cast<uint64_t>(static_cast<int64_t>(base) + c.gone_at));
        }
        // Ages when the first place frees up, 3 s on: 3 s, 1.5 s and 0.1 s.
        // With a 3 s horizon the oldest cannot be answered in time.
        const struct {
            const char* user;
            uint64_t arrived;
        } arrivals[] = {{"blocker", base}, {"old", base}, {"mid", base + 1500}, {"young", base + 2900}};
        uintptr_t handle = 400;
        for (const auto& arrival : arrivals) {
            const std::string id = std::string("h-") + arrival.user;
            bx_test::set_client_identity(client_handle(handle), id.c_str(), arrival.user);
            ASSERT_EQ(bx::start_delayed_login(logins, client_handle(handle), arrival.user, "pw",
                                              bx::report_client(client_handle(handle)), arrival.arrived),
                      bx::delayed_start::answered_later);
            ++handle;
        }
        ASSERT_EQ(logins.waiting, 3);
        const uint64_t real_start = bx::system_tick_ms();
        for (int i = 0; i < 10000 && logins.count > 0; ++i) {
            bx::drive_delayed_logins(logins, base + 3000 + (bx::system_tick_ms() - real_start), record_completion,
                                     &broker_);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ASSERT_EQ(logins.count, 0);
        ASSERT_EQ(broker_.completions.size(), 4u);
        for (const completion& done : broker_.completions) EXPECT_TRUE(done.accepted) << done.client_id;
        {
            std::lock_guard<std::mutex> hold(mutex);
            EXPECT_EQ(asked, c.asked);
        }
        stop_plugin();
        server_.on_request(nullptr);
    }
}

// What tells how long clients wait: a login accepted after its client left,
// one replaced by a later login of the same client id, and a disconnect
// while it waits, each at the login's age then. A client handle the broker
// reused tells nothing (its client may have left long before), nor does a
// login answered in time.
TEST_F(DelayedLoginTest, EvidenceComesFromClientsFoundGone) {
    struct evidence_case {
        const char* name;
        int found_gone;
        uint64_t least_age;  // of the one found gone
        uint64_t most_age;
    };
    const evidence_case cases[] = {
        // At the age when the service was asked (at once here), not when
        // the answer came 2.5 s on.
        {"accepted after the client left", 1, bx::horizon_floor_ms, bx::horizon_floor_ms},
        {"accepted in time", 0, 0, 0},
        {"a later login of the same client id", 1, 1200, 1200},
        {"a later login on the same handle, another id", 0, 0, 0},
        {"a disconnect while it waits", 1, bx::horizon_floor_ms, bx::horizon_floor_ms},
    };
    for (const evidence_case& c : cases) {
        SCOPED_TRACE(c.name);
        start_plugin();
        broker_ = broker_side{};
        bx::delayed_logins& logins = bx::g_plugin.ticked.logins;
        accept_with(R"({"topic_id":"A1"})");
        const uint64_t base = bx::system_tick_ms();
        const std::string name = c.name;
        const auto start_at = [&](uintptr_t handle, const char* id, uint64_t now) {
            bx_test::set_client_identity(client_handle(handle), id, "alice");
            return bx::start_delayed_login(logins, client_handle(handle), "alice", "pw",
                                           bx::report_client(client_handle(handle)), now);
        };
        ASSERT_EQ(start_at(500, "e1", base), bx::delayed_start::answered_later);
        if (name == "a later login of the same client id") {
            ASSERT_EQ(start_at(501, "e1", base + 1200), bx::delayed_start::answered_later);
        } else if (name == "a later login on the same handle, another id") {
            ASSERT_EQ(start_at(500, "e2", base + 1200), bx::delayed_start::answered_later);
        } else if (name == "a disconnect while it waits") {
            bx::abandon_delayed_login(logins, client_handle(500));
        }
        broker_.lets_in = name != "accepted after the client left";
        const uint64_t offset = name.rfind("accepted", 0) == 0 ? 2500 : 1200;
        const uint64_t real_start = bx::system_tick_ms();
        for (int i = 0; i < 10000 && logins.count > 0; ++i) {
            bx::drive_delayed_logins(logins, base + offset + (bx::system_tick_ms() - real_start), record_completion,
                                     &broker_);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        EXPECT_EQ(logins.horizon.gone_count, c.found_gone);
        if (c.found_gone > 0) {
            EXPECT_GE(logins.horizon.gone_age[0], c.least_age);
            EXPECT_LE(logins.horizon.gone_age[0], c.most_age);
        }
        EXPECT_EQ(logins.horizon.horizon_ms, 0u) << "one client is not enough";
        stop_plugin();
    }
}

// A login that waited past login_wait_limit for a place is refused without
// asking the service, at the first tick past the limit even while no place
// is free; one within the limit is asked when its turn comes.
TEST_F(DelayedLoginTest, LoginWaitingPastTheLimitIsRefusedWithoutARequest) {
    struct limit_case {
        const char* name;
        uint64_t later_ms;  // how far past their start the ticks run
        bool refused;
    };
    const limit_case cases[] = {
        {"within the limit", 4000, false},
        {"past the limit", 5001, true},
    };
    for (const limit_case& c : cases) {
        SCOPED_TRACE(c.name);
        bx_test::reset_fake_broker();
        start_plugin("0a1b2c3d", "127.0.0.1", 0, {{"log", "refusals"}, {"login_wait_limit", "5"}});
        broker_ = broker_side{};
        // The metrics count since the process started: the case's share is a difference.
        const std::atomic<uint64_t>& waited_too_long =
            bx::g_plugin.metrics.logins.refused[static_cast<int>(bx::refusal_cause::waited_too_long)];
        const uint64_t waited_too_long_before = waited_too_long.load();
        bx::g_plugin.ticked.logins.most_under_way = 2;
        bx_test::auth_reply late = bx_test::http_reply(200, R"({"topic_id":"A1"})");
        late.delay_before_ms = 300;
        server_.answer("/internal/auth", late);
        server_.clear_requests();
        bx_test::set_client_address("192.0.2.7");
        const uint64_t started = bx::system_tick_ms();
        for (uintptr_t i = 0; i < 3; ++i) {
            const std::string id = "l" + std::to_string(i);
            const std::string user = "v" + std::to_string(i);
            bx_test::set_client_identity(client_handle(30 + i), id.c_str(), user.c_str());
            ASSERT_EQ(bx::start_delayed_login(bx::g_plugin.ticked.logins, client_handle(30 + i), user.c_str(), "pw",
                                              bx::report_client(client_handle(30 + i)), started),
                      bx::delayed_start::answered_later);
        }
        ASSERT_EQ(bx::g_plugin.ticked.logins.waiting, 1);
        // The first tick: both exchanges under way are still waiting for
        // the service's answer.
        const uint64_t offset = started + c.later_ms - bx::system_tick_ms();
        bx::drive_delayed_logins(bx::g_plugin.ticked.logins, bx::system_tick_ms() + offset, record_completion,
                                 &broker_);
        if (c.refused) {
            ASSERT_EQ(broker_.completions.size(), 1u);
            EXPECT_EQ(broker_.completions[0].client_id, "l2");
            EXPECT_FALSE(broker_.completions[0].accepted);
            EXPECT_EQ(bx::g_plugin.ticked.logins.waiting, 0);
        }
        for (int i = 0; i < 10000 && bx::g_plugin.ticked.logins.count > 0; ++i) {
            bx::drive_delayed_logins(bx::g_plugin.ticked.logins, bx::system_tick_ms() + offset, record_completion,
                                     &broker_);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ASSERT_EQ(bx::g_plugin.ticked.logins.count, 0);
        ASSERT_EQ(broker_.completions.size(), 3u);
        std::vector<std::string> asked;
        for (const bx_test::auth_request& request : server_.requests()) {
            asked.push_back(bx_test::string_member(request.body, "username"));
        }
        std::sort(asked.begin(), asked.end());
        const std::vector<std::string> all_asked{"v0", "v1", "v2"};
        EXPECT_EQ(asked, c.refused ? std::vector<std::string>(all_asked.begin(), all_asked.begin() + 2) : all_asked);
        std::vector<std::string> lines;
        for (const bx_test::logged_line& line : bx_test::logged_lines()) {
            if (line.text.find("login refused") != std::string::npos) lines.push_back(line.text);
        }
        const std::vector<std::string> expected_lines{
            R"(bx_auth: login refused: user "v2", client "l2", address "192.0.2.7": waited too long for its turn to ask the auth service)"};
        EXPECT_EQ(lines, c.refused ? expected_lines : std::vector<std::string>{});
        EXPECT_EQ(waited_too_long.load() - waited_too_long_before, c.refused ? 1u : 0u);
        stop_plugin();
    }
}

// At tens of thousands waiting, a new login, a tick, an abandonment and a
// second login of a waiting client id each look at a handful of entries:
// the work is counted, not timed.
TEST_F(DelayedLoginTest, WorkPerLoginStaysSmallWithAHugeQueue) {
    start_plugin();
    bx::g_plugin.ticked.logins.most_under_way = 2;
    bx_test::auth_reply late = bx_test::http_reply(200, R"({"topic_id":"A1"})");
    late.delay_before_ms = 2000;
    server_.answer("/internal/auth", late);
    constexpr uintptr_t waiting = 20000;
    const auto id_of = [](uintptr_t i) { return "q" + std::to_string(i); };
    const auto start = [&](uintptr_t i) {
        const std::string id = id_of(i);
        return start_login(client_handle(100 + i), id.c_str(), "alice", "pw");
    };
    for (uintptr_t i = 0; i < waiting; ++i) ASSERT_EQ(start(i), bx::delayed_start::answered_later) << i;
    bx::delayed_logins& logins = bx::g_plugin.ticked.logins;
    ASSERT_EQ(logins.waiting, static_cast<int32_t>(waiting) - 2);
    const auto work_of = [&](const auto& operation) {
        const uint64_t before = logins.visits;
        operation();
        return logins.visits - before;
    };
    constexpr uint64_t small = 8;
    const uint64_t starts = work_of([&] {
        for (uintptr_t i = waiting; i < waiting + 1000; ++i) ASSERT_EQ(start(i), bx::delayed_start::answered_later);
    });
    EXPECT_LE(starts, 1000 * small) << "new logins";
    EXPECT_LE(work_of([&] {
                  bx::drive_delayed_logins(logins, bx::system_tick_ms(), record_completion, &broker_);
              }),
              2 + small)
        << "a tick with two exchanges under way";
    // The tick may have started two more, if the first two were answered.
    const int32_t still_waiting = logins.waiting;
    EXPECT_LE(work_of([&] { bx::abandon_delayed_login(logins, client_handle(100 + waiting / 2)); }), small)
        << "an abandonment";
    EXPECT_EQ(logins.waiting, still_waiting - 1);
    EXPECT_LE(work_of([&] {
                  const std::string id = id_of(waiting / 3);
                  ASSERT_EQ(start_login(client_handle(99), id.c_str(), "alice", "pw"),
                            bx::delayed_start::answered_later);
              }),
              small)
        << "a login of a waiting client id";
    EXPECT_EQ(logins.waiting, still_waiting - 1);
    EXPECT_LE(work_of([&] { (void)bx::delayed_logins_wake_at(logins); }), 2 + small) << "the next wake-up";
}

// With a known horizon, the logins too old to finish move to their own list
// once each, as time passes them: a tick looks at those that just became
// too old, not at the whole queue, and a start takes the first of either
// list; when the horizon is forgotten the list goes back whole.
TEST_F(DelayedLoginTest, WorkPerTickStaysSmallWithAHorizonAndAHugeQueue) {
    start_plugin("0a1b2c3d", "127.0.0.1", 0, {{"login_wait_limit", "3600"}});
    bx::delayed_logins& logins = bx::g_plugin.ticked.logins;
    logins.most_under_way = 2;
    bx_test::auth_reply late = bx_test::http_reply(200, R"({"topic_id":"A1"})");
    late.delay_before_ms = 2000;
    server_.answer("/internal/auth", late);
    constexpr uint64_t waiting = 20000;
    const uint64_t base = bx::system_tick_ms() + 40000;
    for (int i = 0; i < 10; ++i) bx::note_exchange_time(logins.horizon, 1000);
    for (int i = 0; i < 4; ++i) bx::note_client_gone(logins.horizon, 3000, base);
    // One login a millisecond.
    for (uint64_t i = 0; i < waiting; ++i) {
        const std::string id = "hq" + std::to_string(i);
        bx_test::set_client_identity(client_handle(1000 + i), id.c_str(), "alice");
        ASSERT_EQ(bx::start_delayed_login(logins, client_handle(1000 + i), "alice", "pw",
                                          bx::report_client(client_handle(1000 + i)), base + i),
                  bx::delayed_start::answered_later);
    }
    const auto work_of = [&](uint64_t now) {
        const uint64_t before = logins.visits;
        bx::drive_delayed_logins(logins, now, record_completion, &broker_);
        return logins.visits - before;
    };
    constexpr uint64_t small = 8;
    // Those older than 3 s less 1.05 s move, once.
    const uint64_t too_old = waiting - 1950;
    EXPECT_LE(work_of(base + waiting), too_old + 2 + small) << "the tick that finds most too old";
    uint64_t later_ticks = 0;
    for (uint64_t t = 1; t <= 100; ++t) later_ticks += work_of(base + waiting + t);
    EXPECT_LE(later_ticks, 100 * (1 + 2 + small)) << "a hundred ticks 1 ms apart";
    ASSERT_NE(logins.late.first, 0);
    // The evidence forgotten: the late list goes back in front of the queue
    // whole, and the newest login starts next, as without a horizon.
    const int32_t still_waiting = logins.waiting;
    const int32_t newest = logins.queue.last;
    // Two exchanges that ran out of time are completed too.
    EXPECT_LE(work_of(base + bx::horizon_window_ms + 60000), 4 * small) << "the tick that forgets the horizon";
    EXPECT_EQ(logins.late.first, 0);
    EXPECT_EQ(logins.horizon.horizon_ms, 0u);
    EXPECT_EQ(logins.waiting, still_waiting - 2) << "two exchanges ran out of time and two more began";
    EXPECT_TRUE(!logins.entries[newest - 1].waiting) << "the newest began";
}

// The broker frees a client that leaves while its login waits, tells the
// plugin nothing, and may give the handle to another client. So the answer
// is logged with the client as it was when it asked and completed by that
// id: the broker is never asked about the handle again.
TEST_F(DelayedLoginTest, AnswerNeverAsksTheBrokerAboutTheClientAgain) {
    start_plugin("0a1b2c3d", "127.0.0.1", 0, {{"log", "all"}});
    const struct {
        int status;
        bool broker_waits;
        const char* line;
    } cases[] = {
        {200, true, R"(bx_auth: login accepted: user "alice", client "asked-c", address "192.0.2.7")"},
        {401, true, R"(bx_auth: login refused: user "alice", client "asked-c", address "192.0.2.7": the auth service answered 401)"},
        // The broker no longer waited: the client left before the answer.
        {200, false, R"(bx_auth: login too late: user "alice", client "asked-c", address "192.0.2.7": the auth service accepted it after the client had left; no session kept)"},
    };
    mosquitto* client = client_handle(7);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        bx_test::reset_fake_broker();
        broker_ = broker_side{};
        broker_.lets_in = c.broker_waits;
        server_.answer("/internal/auth", bx_test::http_reply(c.status, R"({"topic_id":"A1"})"));
        bx_test::set_client_address("192.0.2.7");
        ASSERT_EQ(start_login(client, "asked-c", "alice", "pw"), bx::delayed_start::answered_later);
        // What the broker answers for the handle once another client has it.
        bx_test::set_client_identity(client, "reused-c", "mallory");
        bx_test::set_client_address("198.51.100.9");
        drive_all();
        ASSERT_EQ(broker_.completions.size(), 1u);
        EXPECT_EQ(broker_.completions[0].client_id, "asked-c");
        std::vector<std::string> lines;
        for (const bx_test::logged_line& line : bx_test::logged_lines()) {
            if (line.text.find("login") != std::string::npos) lines.push_back(line.text);
        }
        EXPECT_EQ(lines, std::vector<std::string>{c.line});
    }
}

TEST_F(DelayedLoginTest, RefusedAtOnceWithoutAClientIdOrAUsername) {
    start_plugin();
    accept_with("{}");
    EXPECT_EQ(start_login(client_handle(7), nullptr, "alice", "pw"), bx::delayed_start::refused);
    EXPECT_EQ(start_login(client_handle(7), "c7", nullptr, "pw"), bx::delayed_start::refused);
    EXPECT_EQ(start_login(client_handle(7), "c7", "", "pw"), bx::delayed_start::refused);
    EXPECT_EQ(bx::g_plugin.ticked.logins.count, 0);
    EXPECT_EQ(server_.count("/internal/auth"), 0);
}

// Every allocation of a login answered later failing in turn, from its
// start to its completion: refused at once, refused when the answer comes,
// or accepted with its session or (the table unable to grow) without one;
// never accepted with another session, and nothing leaked.
TEST_F(DelayedLoginTest, EachAllocationFailingInTurn) {
    start_plugin();
    accept_with(R"({"features":"a b","topic_id":"A1"})");
    mosquitto* client = client_handle(8);
    const auto forget = [&] {
        bx::lock_guard hold(bx::g_plugin.sessions_lock);
        bx::drop_client_session(bx::g_plugin.sessions, client);
    };
    // The table's and the logins' storage exist before the sweep.
    ASSERT_EQ(start_login(client, "c8", "alice", "pw"), bx::delayed_start::answered_later);
    drive_all();
    forget();
    const long live = bx_test::live_blocks();
    bool completed = false;
    for (long n = 1; !completed && n < 200; ++n) {
        broker_ = broker_side{};
        bx::alloc_testing::fail_at(n);
        const bx::delayed_start start = start_login(client, "c8", "alice", "pw");
        drive_all();
        completed = !bx::alloc_testing::failure_injected();
        bx::alloc_testing::fail_at(0);
        if (start == bx::delayed_start::refused) {
            EXPECT_TRUE(broker_.completions.empty()) << "failing allocation " << n;
        } else {
            ASSERT_EQ(broker_.completions.size(), 1u) << "failing allocation " << n;
            const auto session = session_of(client);
            if (session.has_value()) {
                EXPECT_TRUE(broker_.completions[0].accepted) << "failing allocation " << n;
                EXPECT_EQ(session->username, "alice") << "failing allocation " << n;
            }
            if (completed) EXPECT_TRUE(session.has_value() && session->topic_id == "A1");
        }
        forget();
        EXPECT_EQ(bx_test::live_blocks(), live) << "failing allocation " << n;
    }
    EXPECT_TRUE(completed);
}

// The queue's own storage failing in turn: a table built from nothing with
// logins beyond its first index size, one waiting login abandoned through
// the index by its handle and another by a later login of its client id.
// Every login the table took is still found by its handle, the counts agree,
// and nothing leaks.
TEST_F(DelayedLoginTest, EachAllocationFailingInTurnWithAQueue) {
    start_plugin();
    accept_with("{}");
    bx::delayed_logins& logins = bx::g_plugin.ticked.logins;
    // The logins in flight keep their storage once grown.
    for (uintptr_t i = 0; i < 41; ++i) {
        const std::string id = "s" + std::to_string(i);
        ASSERT_EQ(start_login(client_handle(200 + i), id.c_str(), "alice", "pw"), bx::delayed_start::answered_later);
    }
    bx::free_delayed_logins(logins);
    const long live = bx_test::live_blocks();
    bool completed = false;
    for (long n = 1; !completed && n < 2000; ++n) {
        bx::free_delayed_logins(logins);
        logins.most_under_way = 1;
        bx::alloc_testing::fail_at(n);
        int32_t taken = 0;
        for (uintptr_t i = 0; i < 40; ++i) {
            const std::string id = "s" + std::to_string(i);
            if (start_login(client_handle(200 + i), id.c_str(), "alice", "pw") == bx::delayed_start::answered_later) {
                ++taken;
            }
        }
        const int32_t before = logins.count;
        bx::abandon_delayed_login(logins, client_handle(200 + 10));
        const bool by_id =
            start_login(client_handle(300), "s20", "alice", "pw") == bx::delayed_start::answered_later;
        completed = !bx::alloc_testing::failure_injected();
        bx::alloc_testing::fail_at(0);
        EXPECT_EQ(before, taken) << "failing allocation " << n;
        EXPECT_LE(logins.count, before) << "failing allocation " << n;
        EXPECT_GE(logins.count, before - 2) << "failing allocation " << n;
        EXPECT_EQ(logins.waiting, std::max(0, logins.count - 1)) << "failing allocation " << n;
        // Each handle in the table is abandoned exactly once.
        int32_t found = 0;
        for (uintptr_t i = 0; i < 40; ++i) {
            const int32_t count = logins.count;
            bx::abandon_delayed_login(logins, client_handle(200 + i));
            found += count - logins.count;
        }
        const int32_t count = logins.count;
        bx::abandon_delayed_login(logins, client_handle(300));
        EXPECT_EQ(count - logins.count, by_id ? 1 : 0) << "failing allocation " << n;
        found += count - logins.count;
        EXPECT_EQ(logins.count, 0) << "failing allocation " << n;
        if (completed) EXPECT_EQ(found, 39);
        bx::free_delayed_logins(logins);
        EXPECT_EQ(bx_test::live_blocks(), live) << "failing allocation " << n;
    }
    EXPECT_TRUE(completed);
}

}  // namespace

// A storm in virtual time: clients arrive five times faster than the
// service answers, each gives up 3 s after it connected and comes back
// under a fresh client id (so only logins accepted after their clients left
// tell how long clients wait), the service answers in 1 s. A few clients
// found gone late (patient ones, or an attacker's, whose logins were
// replaced after 15 s) set a 15 s horizon: the queue is then served oldest
// first within it, and every login is answered after its client left. Those
// logins must pull the horizon down, not confirm it, so that within the
// storm the clients still waiting get every place again, as without the
// evidence.
TEST_F(DelayedLoginTest, ClientsFoundGoneLateDoNotStarveTheImpatientOnes) {
    struct storm_case {
        const char* name;
        int patient_gone;  // clients found gone 15 s after their login arrived...
        uint64_t gone_in;  // ...this many seconds into the storm
    };
    const storm_case cases[] = {
        {"no evidence", 0, 0},
        {"a few patient clients found gone as the storm begins", 4, 0},
        {"a few patient clients found gone in a standing queue", 4, 15},
    };
    struct storm_broker {
        std::vector<uint64_t> arrived;  // by client number
        uint64_t now = 0;
        int in_time = 0;  // in the storm's last 10 s
        uint64_t counting_from = 0;
    };
    const auto complete = [](const char* client_id, bool accepted, void* context) {
        auto* broker = static_cast<storm_broker*>(context);
        const uint64_t arrived = broker->arrived[std::stoul(std::string(client_id).substr(1))];
        const bool waits = broker->now - arrived <= 3000;
        if (accepted && waits && broker->now >= broker->counting_from) ++broker->in_time;
        return accepted && waits;
    };
    for (const storm_case& c : cases) {
        SCOPED_TRACE(c.name);
        start_plugin("0a1b2c3d", "127.0.0.1", 0, {{"login_wait_limit", "20"}});
        accept_with(R"({"topic_id":"A1"})");
        bx::delayed_logins& logins = bx::g_plugin.ticked.logins;
        logins.most_under_way = 4;
        storm_broker broker;
        const uint64_t base = bx::system_tick_ms() + 40000;
        constexpr uint64_t seconds = 45;
        broker.counting_from = base + (seconds - 10) * 1000;
        uintptr_t next = 0;
        for (uint64_t second = 0; second < seconds; ++second) {
            const uint64_t round = base + second * 1000;
            if (second == c.gone_in) {
                for (int i = 0; i < c.patient_gone; ++i) bx::note_client_gone(logins.horizon, 15000, round);
            }
            // The exchanges begun a second ago have their answers by now.
            for (int i = 0; i < 5000; ++i) {
                bool all_finished = true;
                for (int32_t link = logins.under_way.first; link != 0; link = logins.entries[link - 1].later) {
                    const bx::exchange_stage stage = logins.entries[link - 1].exchange.stage;
                    all_finished = all_finished && stage == bx::exchange_stage::finished;
                }
                if (all_finished) break;
                bx::drive_delayed_logins(logins, round > 0 ? round - 1 : 0, nullptr, nullptr);
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            broker.now = round;
            bx::drive_delayed_logins(logins, round, complete, &broker);
            // Twenty new clients over the next second.
            for (uint64_t k = 0; k < 20; ++k, ++next) {
                const uint64_t at = round + k * 50;
                broker.arrived.push_back(at);
                const std::string id = "f" + std::to_string(next);
                bx_test::set_client_identity(client_handle(3000 + next), id.c_str(), "alice");
                ASSERT_EQ(bx::start_delayed_login(logins, client_handle(3000 + next), "alice", "pw",
                                                  bx::report_client(client_handle(3000 + next)), at),
                          bx::delayed_start::answered_later);
            }
        }
        // Four places, one answer a second each: forty in the last 10 s at best.
        EXPECT_GE(broker.in_time, 30) << "horizon " << logins.horizon.horizon_ms;
        stop_plugin();
    }
}
