// The metrics' parts on their own: the answer-time quantiles and their
// interval, the schedule's due turns and its claim, the text of a figure,
// the publication of every name in order, and the README's table of names.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "metrics/metric_counters.h"
#include "metrics/metric_publisher.h"
#include "metrics/metric_schedule.h"

namespace {

// Static storage: the histogram is too large for a test's stack frame.
bx::answer_times g_times;

TEST(AnswerTimes, QuantilesOfAnInterval) {
    struct quantile_case {
        const char* name;
        std::vector<uint64_t> samples;
        bx::answer_time_figures expected;
    };
    std::vector<uint64_t> one_to_hundred;
    for (uint64_t ms = 1; ms <= 100; ++ms) one_to_hundred.push_back(ms);
    std::vector<uint64_t> mostly_fast(199, 2);
    mostly_fast.push_back(900);
    // The median is the lower middle value, so {4, 10} gives 4; for 1 to 100 ms the median is 50
    // and p99 is 99; with 199 answers at 2 ms and one at 900 both quantiles stay at 2 and only the
    // maximum shows 900.
    const quantile_case cases[] = {
        {"no answer", {}, {0, 0, 0, 0}},
        {"one answer", {7}, {1, 7, 7, 7}},
        {"two answers: the median is the lower", {4, 10}, {2, 4, 10, 10}},
        {"1..100 ms", one_to_hundred, {100, 50, 99, 100}},
        // One slow answer in 200 lies beyond the 99th percentile.
        {"one slow in 200", mostly_fast, {200, 2, 2, 900}},
        {"zero milliseconds", {0, 0, 0}, {3, 0, 0, 0}},
        // Past the last bucket only the maximum is known; a quantile that
        // falls there is given as the maximum.
        {"past the histogram", {5, 7000, 9000}, {3, 9000, 9000, 9000}},
    };
    // g_times is shared by all cases and by the next test; each take empties it, so every case
    // starts from nothing.
    for (const quantile_case& c : cases) {
        for (uint64_t ms : c.samples) bx::note_answer_time(g_times, ms);
        const bx::answer_time_figures got = bx::take_answer_times(g_times);
        EXPECT_EQ(got.answers, c.expected.answers) << c.name;
        EXPECT_EQ(got.median_ms, c.expected.median_ms) << c.name;
        EXPECT_EQ(got.p99_ms, c.expected.p99_ms) << c.name;
        EXPECT_EQ(got.max_ms, c.expected.max_ms) << c.name;
        // Each interval starts empty.
        const bx::answer_time_figures next = bx::take_answer_times(g_times);
        EXPECT_EQ(next.answers, 0u) << c.name;
        EXPECT_EQ(next.max_ms, 0u) << c.name;
    }
}

TEST(AnswerTimes, AnswersNotedOnSeveralThreadsAreAllCounted) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t] {
            // Samples fall between 0 and 49 ms, 1000 per thread.
            for (uint64_t i = 0; i < 1000; ++i) bx::note_answer_time(g_times, (i * 7 + t) % 50);
        });
    }
    uint64_t taken = 0;
    // Twenty takes race the four noting threads; an answer noted while a take runs must land in
    // that take or a later one, never vanish or count twice.
    for (int round = 0; round < 20; ++round) taken += bx::take_answer_times(g_times).answers;
    for (std::thread& thread : threads) thread.join();
    // The last take, after every thread has ended, collects what remains, so the total must be
    // exactly 4 × 1000.
    taken += bx::take_answer_times(g_times).answers;
    EXPECT_EQ(taken, 4000u);
}

TEST(CheckCounters, EachKindAndOutcomeHasItsOwnCounter) {
    static bx::metric_counters counters;
    // Reset so the counts start at zero.
    bx::reset_metric_counters(counters);
    bx::count_check(counters, bx::access_kind::read, true);
    bx::count_check(counters, bx::access_kind::write, false);
    bx::count_check(counters, bx::access_kind::write, false);
    bx::count_cached_check(counters, bx::access_kind::subscribe, true);
    // outcomes is indexed by kind (0 read, 1 write, 2 subscribe) then by outcome (1 allowed, 0
    // denied); a cached check counts in both its outcome and cached.
    EXPECT_EQ(counters.checks.outcomes[0][1].load(), 1u);
    EXPECT_EQ(counters.checks.outcomes[0][0].load(), 0u);
    EXPECT_EQ(counters.checks.outcomes[1][0].load(), 2u);
    EXPECT_EQ(counters.checks.outcomes[2][1].load(), 1u);
    EXPECT_EQ(counters.checks.cached.load(), 1u);
    // The counters every check touches share no cache line with the others.
    EXPECT_EQ(alignof(bx::check_counters), 64u);
    EXPECT_LE(sizeof(bx::check_counters), 64u);
}

TEST(MetricSchedule, DueTurnsAndTheirClaim) {
    bx::metric_schedule schedule;
    // A zero interval turns the schedule off: nothing is ever due or claimable, even near the top
    // of the 64-bit range.
    bx::start_metric_schedule(schedule, 0, 1000);
    for (uint64_t now : {uint64_t{1000}, uint64_t{2000}, uint64_t{1000000000}, uint64_t{UINT64_MAX - 1}}) {
        EXPECT_FALSE(bx::metrics_due(schedule, now)) << "interval 0 at " << now;
        EXPECT_FALSE(bx::claim_metrics_turn(schedule, now)) << "interval 0 at " << now;
    }

    // Interval 2 started at 1000 puts the first turn at 3000, so the interval is in seconds and
    // times in milliseconds.
    bx::start_metric_schedule(schedule, 2, 1000);
    EXPECT_FALSE(bx::metrics_due(schedule, 1000)) << "the first turn is one interval after start";
    EXPECT_FALSE(bx::metrics_due(schedule, 2999));
    EXPECT_FALSE(bx::claim_metrics_turn(schedule, 2999));
    EXPECT_TRUE(bx::metrics_due(schedule, 3000));
    EXPECT_TRUE(bx::claim_metrics_turn(schedule, 3000));
    // Claiming moves the next turn one interval on, to 5000, so the same time cannot claim twice
    // and 4999 is not due.
    EXPECT_FALSE(bx::claim_metrics_turn(schedule, 3000)) << "a turn is claimed once";
    EXPECT_FALSE(bx::metrics_due(schedule, 4999));
    // A long idle stretch gives one turn, and the next one an interval later.
    EXPECT_TRUE(bx::claim_metrics_turn(schedule, 60000));
    EXPECT_FALSE(bx::claim_metrics_turn(schedule, 61999));
    EXPECT_TRUE(bx::claim_metrics_turn(schedule, 62000));
}

TEST(MetricSchedule, OneOfManyThreadsClaimsATurn) {
    bx::metric_schedule schedule;
    // Interval 1 from time 0 makes 1000 due; eight threads try at 1500 and exactly one may win.
    bx::start_metric_schedule(schedule, 1, 0);
    std::atomic<int> claimed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            if (bx::claim_metrics_turn(schedule, 1500)) claimed.fetch_add(1);
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(claimed.load(), 1);
}

// Thousandths print the value divided by 1000, a point and the remainder padded to three digits: 7
// gives 0.007 and 12045 gives 12.045.
TEST(MetricText, WholeNumbersAndThousandths) {
    struct text_case {
        uint64_t value;
        bx::metric_format format;
        const char* text;
    };
    const text_case cases[] = {
        {0, bx::metric_format::whole, "0"},
        {42, bx::metric_format::whole, "42"},
        {UINT64_MAX, bx::metric_format::whole, "18446744073709551615"},
        {0, bx::metric_format::thousandths, "0.000"},
        {7, bx::metric_format::thousandths, "0.007"},
        {334, bx::metric_format::thousandths, "0.334"},
        {12045, bx::metric_format::thousandths, "12.045"},
        {UINT64_MAX, bx::metric_format::thousandths, "18446744073709551.615"},
    };
    for (const text_case& c : cases) {
        // 32 bytes hold the longest text, 21 characters for UINT64_MAX in thousandths, plus its
        // terminator; the returned length leaves the terminator out.
        char text[32];
        const size_t length = bx::format_metric(c.value, c.format, text, sizeof text);
        EXPECT_STREQ(text, c.text) << c.value;
        EXPECT_EQ(length, std::string(c.text).size()) << c.value;
    }
}

struct sink_record {
    std::vector<std::pair<std::string, std::string>> messages;
};

// Callback for publish_figures: context is the sink_record, and the payload is copied by its given
// length.
void record_message(const char* topic, const char* payload, size_t length, void* context) {
    static_cast<sink_record*>(context)->messages.emplace_back(topic, std::string(payload, length));
}

TEST(MetricPublisher, EveryNameOnceUnderTheRootWithItsOwnFigure) {
    size_t count = 0;
    const bx::metric_name* names = bx::metric_names(&count);
    // Each field of the record gets a value of its own, so a name that
    // reads another name's field shows.
    bx::metric_figures figures{};
    // The record is filled as an array of uint64_t words; the static_assert makes sure the loop
    // covers all of it with no bytes left over.
    auto* fields = reinterpret_cast<uint64_t*>(&figures);
    static_assert(sizeof(bx::metric_figures) % sizeof(uint64_t) == 0);
    for (size_t i = 0; i < sizeof figures / sizeof(uint64_t); ++i) fields[i] = 1000 + i;

    sink_record sink;
    bx::publish_figures(figures, record_message, &sink);
    // One message per name, in the order metric_names lists them.
    ASSERT_EQ(sink.messages.size(), count);
    std::set<std::string> payloads;
    std::set<std::string> topics;
    for (size_t i = 0; i < count; ++i) {
        EXPECT_EQ(sink.messages[i].first, std::string("$SYS/broker/bx_auth/") + names[i].name);
        topics.insert(sink.messages[i].first);
        payloads.insert(sink.messages[i].second);
    }
    EXPECT_EQ(topics.size(), count) << "a name is published twice";
    // answer_times.answers is the one field no topic publishes.
    EXPECT_EQ(payloads.size(), count) << "two names read the same figure";
    // The first name reads the record's first field, which holds 1000.
    EXPECT_EQ(sink.messages[0].second, "1000") << "logins/accepted";
}

// The README's table of topics lists exactly the published names.
TEST(MetricPublisher, ReadmeTableListsEveryName) {
    // BX_SOURCE_DIR is a macro naming the directory that holds README.md.
    std::ifstream readme(std::string(BX_SOURCE_DIR) + "/README.md");
    ASSERT_TRUE(readme.good());
    std::set<std::string> documented;
    std::string line;
    const std::string marker = "| `";
    bool in_table = false;
    while (std::getline(readme, line)) {
        // The table starts after its header row, found by its first cell; the row itself is not a
        // name.
        if (line.find("| Topic under `$SYS/broker/bx_auth/`") == 0) {
            in_table = true;
            continue;
        }
        // The first line after the header that does not open with a pipe ends the table.
        if (in_table && line.rfind("|", 0) != 0) break;
        // Only rows opening with a pipe, space and backtick hold a name, taken up to the next
        // backtick; the separator row under the header does not match.
        if (in_table && line.rfind(marker, 0) == 0) {
            const size_t end = line.find('`', marker.size());
            documented.insert(line.substr(marker.size(), end - marker.size()));
        }
    }
    size_t count = 0;
    const bx::metric_name* names = bx::metric_names(&count);
    std::set<std::string> published;
    for (size_t i = 0; i < count; ++i) published.insert(names[i].name);
    // Equal sets: every published name is documented and every documented name is published.
    EXPECT_EQ(documented, published);
}

}  // namespace
