// answer_from_cache, the quick path of a check the cache answers: it must
// answer and stamp exactly as probe_session would, and whenever it cannot
// answer, change nothing, so that probe_session then finds the table as it
// was. Each case prepares two equal tables, runs the quick path on one and
// probe_session on the other, and compares the answers and the tables.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "session/session_fixture.h"
#include "session/session_index.h"
#include "session/session_table.h"
#include "util/alloc.h"

namespace {

using bx_test::handle;

const char* const cached_topic = "brixalert/0a1b2c3d/logs/public/x";

bx::decision_key key_of(const char* topic, uint8_t access = 0, uint64_t snapshot = 1) {
    return bx::make_decision_key(topic, access, snapshot, 7);
}

// Two sessions, handle(1) "alice" with client id "id-1" and one cached
// answer, handle(2) "bob", stamped last.
void prepare(bx::session_table& table, bool cached_allowed) {
    bx_test::log_in(table, handle(1), "alice");
    bx_test::log_in(table, handle(2), "bob");
    table.records[0].client_id = bx::mem_strdup("id-1");
    table.records[1].client_id = bx::mem_strdup("id-2");
    const bx::client_report report{true, "id-1", true, "alice"};
    bx::session_copy copy{};
    const bx::session_probe probe = bx::probe_session(table, handle(1), report, key_of(cached_topic), true, copy);
    ASSERT_TRUE(probe.has_session);
    bx::remember_decision(table, probe, key_of(cached_topic), cached_allowed);
    // bob is the newest, so alice is the least recently used until stamped.
    bx::stamp_session(table, table.records[1]);
}

struct quick_case {
    const char* name;
    bool cached_allowed;
    const void* client;
    bx::client_report report;
    bx::decision_key key;
    bool use_cached_denials;
    std::function<void(bx::session_table&)> change;  // applied to both tables
    bool answered;
};

std::string stamps_of(const bx::session_table& table) {
    std::string out = std::to_string(table.use_counter) + ":";
    for (int32_t i = 0; i < table.count; ++i) {
        out += std::to_string(table.records[i].in_use) + "/" + std::to_string(table.records[i].last_use) + " ";
    }
    return out;
}

TEST(CachedAnswerTest, AnswersAndStampsAsTheProbeOrChangesNothing) {
    const bx::client_report alice{true, "id-1", true, "alice"};
    const auto nothing = [](bx::session_table&) {};
    const quick_case cases[] = {
        {"cached allowance", true, handle(1), alice, key_of(cached_topic), false, nothing, true},
        {"cached denial, denials used", false, handle(1), alice, key_of(cached_topic), true, nothing, true},
        {"cached denial, denials decided again", false, handle(1), alice, key_of(cached_topic), false, nothing,
         false},
        {"other topic", true, handle(1), alice, key_of("brixalert/0a1b2c3d/logs/public/y"), true, nothing, false},
        {"other access", true, handle(1), alice, key_of(cached_topic, 1), true, nothing, false},
        {"other snapshot generation", true, handle(1), alice, key_of(cached_topic, 0, 2), true, nothing, false},
        {"broker reports another username", true, handle(1), {true, "id-1", true, "alicE"}, key_of(cached_topic),
         true, nothing, false},
        {"broker reports another client id", true, handle(1), {true, "id-2", true, "alice"}, key_of(cached_topic),
         true, nothing, false},
        {"broker reports no client id", true, handle(1), {true, nullptr, true, "alice"}, key_of(cached_topic), true,
         nothing, false},
        {"broker offers neither", true, handle(1), {}, key_of(cached_topic), true, nothing, true},
        {"client without a session", true, handle(3), alice, key_of(cached_topic), true, nothing, false},
        {"a slot is pending", true, handle(1), alice, key_of(cached_topic), true,
         [](bx::session_table& t) { bx::claim_session(t, handle(4)); }, false},
        {"no index", true, handle(1), alice, key_of(cached_topic), true,
         [](bx::session_table& t) {
             bx::free_session_index(t.index);
             t.index = nullptr;
         },
         false},
    };
    const long live_before = bx::alloc_testing::live_blocks();
    for (const quick_case& c : cases) {
        SCOPED_TRACE(c.name);
        bx::session_table quick{};
        bx::session_table probed{};
        prepare(quick, c.cached_allowed);
        prepare(probed, c.cached_allowed);
        c.change(quick);
        c.change(probed);
        const std::string quick_before = stamps_of(quick);

        bool allowed = !c.cached_allowed;
        const bool answered = bx::answer_from_cache(
            quick, c.client, c.report, c.key, [&c] { return c.use_cached_denials; }, &allowed);
        EXPECT_EQ(answered, c.answered);
        if (answered) {
            bx::session_copy copy{};
            const bx::session_probe probe =
                bx::probe_session(probed, c.client, c.report, c.key, c.use_cached_denials, copy);
            EXPECT_TRUE(probe.cached);
            EXPECT_EQ(allowed, probe.allowed);
            EXPECT_EQ(allowed, c.cached_allowed);
            EXPECT_EQ(stamps_of(quick), stamps_of(probed)) << "stamped as the probe stamps";
            // The stamp reached the index: the other session is the least
            // recently used one now.
            ASSERT_NE(quick.index, nullptr);
            EXPECT_EQ(bx::index_least_recent(*quick.index), 1);
        } else {
            EXPECT_EQ(stamps_of(quick), quick_before) << "nothing changed";
        }
        bx::free_session_table(quick);
        bx::free_session_table(probed);
    }
    EXPECT_EQ(bx::alloc_testing::live_blocks(), live_before);
}

}  // namespace
