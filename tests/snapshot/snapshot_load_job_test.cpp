// The snapshot load as a job run in steps: stepped a unit at a time it
// builds what a load at once builds, the snapshot in force is untouched
// until the swap, an allocation that fails at any step leaves it whole and
// leaks nothing, and through the plugin's refresh a load spread over many
// calls keeps the version bookkeeping and queues its revocations at the
// swap.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/file_version.h"
#include "plugin/plugin_state.h"
#include "plugin/snapshot_binding.h"
#include "snapshot/snapshot_load_job.h"
#include "snapshot/snapshot_lookup.h"
#include "snapshot/snapshot_refresh.h"
#include "snapshot_files.h"
#include "support/fake_broker.h"
#include "support/plugin_harness.h"
#include "support/snapshot_file.h"
#include "support/test_clock.h"
#include "util/alloc.h"

namespace {

using snapshot_test::dump_key_list;
using snapshot_test::dump_tables;
using snapshot_test::items;

constexpr bx::load_budget one_unit{0, 1};

std::string whole(const bx::permission_snapshot& snapshot) { return dump_tables(snapshot) + dump_key_list(snapshot); }

// Snapshot texts whose loads exercise every stage: records of each kind,
// users held twice, X lines before and after their F lines, keys changed,
// kept, added and removed, a file without a TS mark, an empty one.
std::vector<std::pair<std::string, std::string>> snapshot_cases() {
    std::string many;
    for (int i = 0; i < 700; ++i) {
        const std::string n = std::to_string(i);
        many += "F u" + n + " g" + n + "\nX u" + std::to_string(i / 2) + " e" + n + "\nS plugin_key_" + n +
                " t/" + n + "\nK u" + n + " k" + std::to_string(i % 3 == 0 ? i + 1 : i) + "\n";
    }
    many += "R 1 feed/+ feed.{1}\nTS \n";
    return {
        {"fixture", snapshot_test::read_file(snapshot_test::fixture("records.txt"))},
        {"allocation cases", snapshot_test::read_file(snapshot_test::fixture("alloc_cases.txt"))},
        {"many users", many},
        {"keys reordered", "K u2 k2\nK u0 k0\nK u0 again\nK u9 k9\nF u0 x\nTS \n"},
        {"no TS mark", "F a x\nK u0 changed\n"},
        {"empty", ""},
    };
}

const char* const in_force_text = "F old o\nS plugin_key_old t\nK u0 k0\nK u1 k1\nK u2 k2\nK u3 k3\nTS \n";

TEST(SnapshotLoadJobTest, SteppedAUnitAtATimeBuildsWhatALoadAtOnceBuilds) {
    const long live_at_start = bx::alloc_testing::live_blocks();
    for (const auto& [name, text] : snapshot_cases()) {
        snapshot_test::owned_snapshot at_once;
        ASSERT_TRUE(bx::load_snapshot_text(at_once.snapshot, in_force_text, std::strlen(in_force_text), nullptr));
        snapshot_test::owned_list at_once_revoked;
        ASSERT_TRUE(bx::load_snapshot_text(at_once.snapshot, text.data(), text.size(), &at_once_revoked.list));

        snapshot_test::owned_snapshot stepped;
        ASSERT_TRUE(bx::load_snapshot_text(stepped.snapshot, in_force_text, std::strlen(in_force_text), nullptr));
        const std::string in_force = whole(stepped.snapshot);
        bx::snapshot_load_job job{};
        bx::begin_snapshot_load_text(job, text.data(), text.size(), true);
        int32_t steps = 0;
        bx::load_progress progress = bx::load_progress::working;
        while ((progress = bx::step_snapshot_load(job, stepped.snapshot, one_unit)) == bx::load_progress::working) {
            ++steps;
            ASSERT_EQ(whole(stepped.snapshot), in_force) << name << ": the snapshot in force is untouched";
            ASSERT_NE(bx::find_user_grants(stepped.snapshot, "old"), nullptr) << name;
        }
        ASSERT_EQ(progress, bx::load_progress::ready) << name;
        EXPECT_GE(steps, job.build.line) << name << ": one line a step at most";
        EXPECT_EQ(job.steps, steps + 1) << name;
        snapshot_test::owned_list stepped_revoked;
        bx::swap_snapshot_load(job, stepped.snapshot, stepped_revoked.list);
        while (!bx::release_retired_snapshot(job, one_unit)) {
        }
        EXPECT_EQ(job.stage, bx::load_stage::idle) << name;
        EXPECT_EQ(whole(stepped.snapshot), whole(at_once.snapshot)) << name;
        EXPECT_EQ(items(stepped_revoked.list), items(at_once_revoked.list)) << name;
        for (const char* user : {"u0", "u1", "u350", "u699", "alice", "old", "a"}) {
            EXPECT_EQ(bx::find_user_grants(stepped.snapshot, user) != nullptr,
                      bx::find_user_grants(at_once.snapshot, user) != nullptr)
                << name << " " << user;
        }
    }
    EXPECT_EQ(bx::alloc_testing::live_blocks(), live_at_start);
}

// Each allocation of a stepped load fails in turn: the load fails at that
// step, frees what it built, and the snapshot in force is as it was.
TEST(SnapshotLoadJobTest, AllocationFailingAtAnyStepLeavesTheSnapshotInForce) {
    const std::string text = snapshot_cases()[2].second;
    bool completed = false;
    for (long n = 1; !completed; ++n) {
        const long live_before = bx::alloc_testing::live_blocks();
        {
            snapshot_test::owned_snapshot owned;
            ASSERT_TRUE(bx::load_snapshot_text(owned.snapshot, in_force_text, std::strlen(in_force_text), nullptr));
            const std::string in_force = whole(owned.snapshot);
            bx::snapshot_load_job job{};
            bx::alloc_testing::fail_at(n);
            bx::begin_snapshot_load_text(job, text.data(), text.size(), true);
            bx::load_progress progress = bx::load_progress::working;
            while ((progress = bx::step_snapshot_load(job, owned.snapshot, bx::load_budget{0, 97})) ==
                   bx::load_progress::working) {
            }
            completed = !bx::alloc_testing::failure_injected();
            bx::alloc_testing::reset();
            if (completed) {
                ASSERT_EQ(progress, bx::load_progress::ready);
                snapshot_test::owned_list revoked;
                bx::swap_snapshot_load(job, owned.snapshot, revoked.list);
                bx::abandon_snapshot_load(job);
                EXPECT_EQ(owned.snapshot.grants.count, 700);
                EXPECT_EQ(items(revoked.list), std::vector<std::string>({"u0", "u3"}));
            } else {
                EXPECT_EQ(progress, bx::load_progress::failed) << "allocation " << n;
                EXPECT_EQ(job.stage, bx::load_stage::idle) << "allocation " << n;
                EXPECT_EQ(whole(owned.snapshot), in_force) << "allocation " << n;
            }
        }
        EXPECT_EQ(bx::alloc_testing::live_blocks(), live_before) << "allocation " << n << " leaks";
    }
}

// Runs a load of `text` to its end at once over `in_force`; the job is left
// ready.
bx::load_progress load_to_end(bx::snapshot_load_job& job, const bx::permission_snapshot& in_force,
                              const std::string& text) {
    bx::begin_snapshot_load_text(job, text.data(), text.size(), true);
    bx::load_progress progress = bx::load_progress::working;
    while ((progress = bx::step_snapshot_load(job, in_force, bx::unlimited_load_budget)) ==
           bx::load_progress::working) {
    }
    return progress;
}

// The lines are counted by kind before any is parsed, and each table is
// allocated once at the size its count gives: a line of a record's letter
// and a space counts whether or not it then makes a record.
TEST(SnapshotLoadJobTest, LinesAreCountedByKindAndSizeTheTables) {
    struct counting_case {
        const char* name;
        std::string text;
        bx::snapshot_line_counts counted;  // F, X, R, S, K lines
        bx::snapshot_line_counts records;
    };
    const std::string every_kind = "F a g1 g2\nX a e\nR 1 feed/+ feed.{1} public\nS plugin_key_a t\nK a k\nTS \n";
    const std::string binary_tail = std::string("F a g\nK a k\n") + std::string("\0F b g\n\xff\xfe\nF \0c\nK\x01 z\n", 19);
    const counting_case cases[] = {
        {"empty file", "", {0, 0, 0, 0, 0}, {0, 0, 0, 0, 0}},
        {"only line feeds", "\n\n\n", {0, 0, 0, 0, 0}, {0, 0, 0, 0, 0}},
        {"lines of every kind", every_kind, {1, 1, 1, 1, 1}, {1, 1, 1, 1, 1}},
        {"no final line feed", "F a g\nK a k", {1, 0, 0, 0, 1}, {1, 0, 0, 0, 1}},
        {"a last line of one letter", "F a g\nF", {1, 0, 0, 0, 0}, {1, 0, 0, 0, 0}},
        {"CRLF", "F a g\r\nX a e\r\nR 1 f t\r\nS s t\r\nK a k\r\nTS \r\n", {1, 1, 1, 1, 1}, {1, 1, 1, 1, 1}},
        {"binary tail", binary_tail, {2, 0, 0, 0, 1}, {1, 0, 0, 0, 1}},
        {"lines that make no record",
         "F \nX a e\nF a g\nX a\nR 1 f\nS \nK a\nf a g\n#F a g\n F a g\nF\ta g\nFa g\nTS \n",
         {2, 2, 1, 1, 1},
         {1, 0, 0, 0, 0}},
        {"many of each", every_kind + every_kind + every_kind, {3, 3, 3, 3, 3}, {3, 3, 3, 3, 3}},
    };
    const long live_at_start = bx::alloc_testing::live_blocks();
    for (const counting_case& c : cases) {
        snapshot_test::owned_snapshot owned;
        bx::snapshot_load_job job{};
        ASSERT_EQ(load_to_end(job, owned.snapshot, c.text), bx::load_progress::ready) << c.name;
        const bx::snapshot_line_counts& n = job.counts;
        EXPECT_EQ(std::vector<int32_t>({n.grants, n.exclusions, n.rules, n.key_topics, n.keys}),
                  std::vector<int32_t>({c.counted.grants, c.counted.exclusions, c.counted.rules,
                                        c.counted.key_topics, c.counted.keys}))
            << c.name << ": lines counted";
        // The built tables, before the swap (which keeps the key list in
        // force when the file has no TS mark).
        const bx::snapshot_build& got = job.build;
        EXPECT_EQ(std::vector<int32_t>({got.grants.capacity, got.exclusion_runs.capacity, got.rules.capacity,
                                        got.key_topics_table.capacity, got.key_list.capacity}),
                  std::vector<int32_t>({c.counted.grants, c.counted.exclusions, c.counted.rules,
                                        c.counted.key_topics, c.counted.keys}))
            << c.name << ": each table at the size counted";
        EXPECT_EQ(std::vector<int32_t>({got.grants.count, got.exclusion_runs.count, got.rules.count,
                                        got.key_topics_table.count, got.key_list.count}),
                  std::vector<int32_t>({c.records.grants, c.records.exclusions, c.records.rules,
                                        c.records.key_topics, c.records.keys}))
            << c.name << ": records made";
        bx::abandon_snapshot_load(job);
    }
    EXPECT_EQ(bx::alloc_testing::live_blocks(), live_at_start);
}

// Tables sized once never grow, so a load makes the same allocations
// whatever its number of lines: none copies a table into a bigger one
// within a step.
TEST(SnapshotLoadJobTest, LoadAllocatesAsOftenAtAnySize) {
    auto lines_of_each_kind = [](int users) {
        std::string text = "R 1 feed/+ feed.{1}\n";
        for (int i = 0; i < users; ++i) {
            const std::string n = std::to_string(i);
            text += "F u" + n + " g\nX u" + n + " e\nS plugin_key_" + n + " t\nK u" + n + " k" + n + "\n";
        }
        return text + "TS \n";
    };
    std::vector<long> attempts;
    for (const int users : {20, 5000, 150000}) {
        const std::string text = lines_of_each_kind(users);
        snapshot_test::owned_snapshot owned;
        bx::snapshot_load_job job{};
        bx::alloc_testing::reset();
        ASSERT_EQ(load_to_end(job, owned.snapshot, text), bx::load_progress::ready) << users;
        attempts.push_back(bx::alloc_testing::attempts());
        snapshot_test::owned_list revoked;
        bx::swap_snapshot_load(job, owned.snapshot, revoked.list);
        bx::abandon_snapshot_load(job);
        EXPECT_EQ(owned.snapshot.grants.count, users);
        EXPECT_EQ(owned.snapshot.key_list.count, users);
    }
    EXPECT_EQ(attempts[1], attempts[0]) << "5,000 users against 20";
    EXPECT_EQ(attempts[2], attempts[0]) << "150,000 users against 20";
}

// A step reads the clock after each range of records it works on, not only
// before: a pass over many records ends soon after its deadline, never
// running the whole pass in one step. The observer is told of each X line
// as the pass over them finds its owner and spends 20 us there, so a step
// with a deadline 2 ms away can reach only a few hundred lines.
TEST(SnapshotLoadJobTest, RangeOfRecordsEndsItsStepSoonAfterTheDeadline) {
    struct slow {
        static void nothing(void*, int32_t, bx::line_problem) {}
        static void no_key(void*, int32_t, const char*) {}
        static void spend(void*, int32_t, int32_t, int32_t, int32_t) {
            const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(20);
            while (std::chrono::steady_clock::now() < until) {
            }
        }
    };
    const bx::parse_observer observer{slow::nothing, slow::spend, slow::no_key, nullptr, nullptr};
    std::string text;
    for (int i = 0; i < 3000; ++i) text += "F u" + std::to_string(i) + " g\nX u" + std::to_string(i) + " e\n";
    snapshot_test::owned_snapshot owned;
    bx::snapshot_load_job job{};
    bx::begin_snapshot_load_text(job, text.data(), text.size(), false, &observer);
    // The X lines the pass over them has gone through.
    auto owners_found = [&job] {
        if (job.stage < bx::load_stage::exclusion_owners) return 0;
        return job.stage == bx::load_stage::exclusion_owners ? job.position : 3000;
    };
    int32_t most_lines_a_step = 0;
    bx::load_progress progress = bx::load_progress::working;
    while (progress == bx::load_progress::working) {
        const int32_t before = owners_found();
        progress = bx::step_snapshot_load(job, owned.snapshot, bx::load_budget{bx::system_tick_us() + 2000, 0});
        most_lines_a_step = std::max(most_lines_a_step, owners_found() - before);
    }
    ASSERT_EQ(progress, bx::load_progress::ready);
    // The clock is read every 256 units: at most one such run past the
    // deadline.
    EXPECT_GT(most_lines_a_step, 0);
    EXPECT_LE(most_lines_a_step, 512) << "X lines passed in one step";
    bx::abandon_snapshot_load(job);
}

// A line longer than a read piece (a binary file without a line feed, a
// user with a great many grants) is read a piece a unit of work, and a
// piece counts as the work between two reads of the clock, so a step reads
// no more than one piece past its deadline and the broker is never held for
// the read of a whole large file (a piece counted as one unit would let a
// step past its deadline read 256 of them); the load still takes the line
// whole.
TEST(SnapshotLoadJobTest, LineLongerThanAReadPieceIsReadAPieceAUnit) {
    const size_t long_line = 5 * bx::line_read_piece + 100;
    std::string grants = "F wide";
    while (grants.size() < long_line) grants += " g" + std::to_string(grants.size());
    const std::pair<const char*, std::string> cases[] = {
        {"no line feed at all", std::string(long_line, 'a')},
        {"long line last, no line feed", "F u0 g\n" + std::string(long_line, '\x01')},
        {"long record line between short ones", "F u0 g\n" + grants + "\nK u0 k0\nTS \n"},
    };
    // One unit a step, and steps whose deadline has passed when they start.
    const std::pair<const char*, bx::load_budget> budgets[] = {{"one unit", one_unit},
                                                               {"deadline passed", bx::load_budget{0, 0}}};
    for (const auto& [name, text] : cases) {
        snapshot_test::owned_snapshot at_once;
        ASSERT_TRUE(bx::load_snapshot_text(at_once.snapshot, text.data(), text.size(), nullptr)) << name;
        for (const auto& [budget_name, budget] : budgets) {
            snapshot_test::owned_snapshot owned;
            bx::snapshot_load_job job{};
            bx::begin_snapshot_load_text(job, text.data(), text.size(), true);
            size_t most_read_a_step = 0;
            bx::load_progress progress = bx::load_progress::working;
            while (progress == bx::load_progress::working) {
                const size_t before = job.reader.end;
                progress = bx::step_snapshot_load(job, owned.snapshot, budget);
                if (job.reader.end > before) most_read_a_step = std::max(most_read_a_step, job.reader.end - before);
            }
            ASSERT_EQ(progress, bx::load_progress::ready) << name << ", " << budget_name;
            EXPECT_LE(most_read_a_step, bx::line_read_piece) << name << ", " << budget_name << ": bytes read in one step";
            snapshot_test::owned_list revoked;
            bx::swap_snapshot_load(job, owned.snapshot, revoked.list);
            bx::abandon_snapshot_load(job);
            EXPECT_EQ(whole(owned.snapshot), whole(at_once.snapshot)) << name << ", " << budget_name;
        }
    }
}

// Long lines count by their length: with its deadline passed a step reads
// and parses no more than about a MiB of lines (256 units of 4 KiB), however
// few lines that is, where counting a unit a line would let 256 long lines
// through between two reads of the clock.
TEST(SnapshotLoadJobTest, LongLinesCountByTheirLengthTowardsTheDeadline) {
    std::string text;
    for (int i = 0; text.size() < (size_t{12} << 20); ++i) {
        std::string line = "F u" + std::to_string(i);
        while (line.size() < 64 * 1024) line += " g" + std::to_string(line.size());
        text += line + "\n";
    }
    text += "TS \n";
    snapshot_test::owned_snapshot owned;
    bx::snapshot_load_job job{};
    bx::begin_snapshot_load_text(job, text.data(), text.size(), true);
    size_t most_scanned = 0;
    size_t most_parsed = 0;
    bx::load_progress progress = bx::load_progress::working;
    while (progress == bx::load_progress::working) {
        const size_t scanned = job.reader.scanned;
        const size_t parsed = job.reader.start;
        const bool reading = job.stage == bx::load_stage::reading;
        const bool lines = job.stage == bx::load_stage::lines;
        progress = bx::step_snapshot_load(job, owned.snapshot, bx::load_budget{0, 0});
        if (reading && job.stage == bx::load_stage::reading) most_scanned = std::max(most_scanned, job.reader.scanned - scanned);
        if (lines && job.stage == bx::load_stage::lines) most_parsed = std::max(most_parsed, job.reader.start - parsed);
    }
    ASSERT_EQ(progress, bx::load_progress::ready);
    EXPECT_GT(most_scanned, 0u);
    EXPECT_GT(most_parsed, 0u);
    // 256 units of 4 KiB between two reads of the clock.
    constexpr size_t mebibyte = size_t{256} * bx::line_unit_bytes;
    EXPECT_LE(most_scanned, 2 * mebibyte) << "bytes scanned in one step past its deadline";
    EXPECT_LE(most_parsed, 2 * mebibyte) << "bytes parsed in one step past its deadline";
    snapshot_test::owned_list revoked;
    bx::swap_snapshot_load(job, owned.snapshot, revoked.list);
    bx::abandon_snapshot_load(job);
    EXPECT_EQ(owned.snapshot.grants.count, static_cast<int32_t>(std::count(text.begin(), text.end(), '\n')) - 1);
}

// A text whose block, tables and indexes are large blocks (over
// large_block_min): long comment lines, then `users` F, X, S and K lines.
std::string large_text(int users) {
    std::string text;
    const std::string comment = "#" + std::string(4000, 'c') + "\n";
    while (text.size() < 2 * bx::large_block_min) text += comment;
    for (int i = 0; i < users; ++i) {
        const std::string n = std::to_string(i);
        text += "F u" + n + " g" + n + "\nX u" + n + " e\nS plugin_key_" + n + " t/" + n + "\nK u" + n + " k" + n + "\n";
    }
    return text + "TS \n";
}

// A first touch of a fresh large page (a huge page is zeroed whole at
// once: milliseconds where the host took the memory back) is a big unit: a
// step does one only as its first work, so a step whose deadline has
// passed does at most one, whatever stage it is in: the block's pages ahead
// of a piece read, the tables' pages ahead of the lines that fill them, an
// index's pages, and the freeing of a replaced block. Such steps still
// build what a load at once builds.
TEST(SnapshotLoadJobTest, StepPastItsDeadlineDoesAtMostOneBigUnit) {
    const std::string text = large_text(150000);
    snapshot_test::owned_snapshot at_once;
    ASSERT_TRUE(bx::load_snapshot_text(at_once.snapshot, in_force_text, std::strlen(in_force_text), nullptr));
    ASSERT_TRUE(bx::load_snapshot_text(at_once.snapshot, text.data(), text.size(), nullptr));
    const std::pair<const char*, bx::load_budget> budgets[] = {{"deadline passed", bx::load_budget{0, 0}},
                                                               {"deadline passed, 97 units", bx::load_budget{0, 97}}};
    for (const auto& [name, budget] : budgets) {
        snapshot_test::owned_snapshot owned;
        ASSERT_TRUE(bx::load_snapshot_text(owned.snapshot, in_force_text, std::strlen(in_force_text), nullptr));
        bx::snapshot_load_job job{};
        bx::begin_snapshot_load_text(job, text.data(), text.size(), true);
        int32_t most_a_step = 0;
        bool big_tables = false;
        bx::load_progress progress = bx::load_progress::working;
        while (progress == bx::load_progress::working) {
            const int32_t before = job.big_units.done;
            progress = bx::step_snapshot_load(job, owned.snapshot, budget);
            most_a_step = std::max(most_a_step, job.big_units.done - before);
            big_tables = big_tables || sizeof(bx::user_grants) * static_cast<size_t>(job.build.grants.capacity) >=
                                           bx::large_block_min;
        }
        ASSERT_EQ(progress, bx::load_progress::ready) << name;
        ASSERT_TRUE(big_tables) << name << ": the grants table is a large block";
        EXPECT_GT(job.big_units.done, 4) << name;
        EXPECT_EQ(most_a_step, 1) << name << ": big units in one step";
        snapshot_test::owned_list revoked;
        bx::swap_snapshot_load(job, owned.snapshot, revoked.list);
        EXPECT_EQ(whole(owned.snapshot), whole(at_once.snapshot)) << name;
        // The replaced tables of this load are small; a second load
        // replaces the large ones.
        ASSERT_TRUE(bx::release_retired_snapshot(job, bx::unlimited_load_budget)) << name;
        bx::begin_snapshot_load_text(job, in_force_text, std::strlen(in_force_text), true);
        while ((progress = bx::step_snapshot_load(job, owned.snapshot, bx::unlimited_load_budget)) ==
               bx::load_progress::working) {
        }
        ASSERT_EQ(progress, bx::load_progress::ready) << name;
        bx::swap_snapshot_load(job, owned.snapshot, revoked.list);
        int32_t frees = 0;
        const int32_t big_before = job.big_units.done;
        while (true) {
            const int32_t before = job.big_units.done;
            const bool freed = bx::release_retired_snapshot(job, budget);
            most_a_step = std::max(most_a_step, job.big_units.done - before);
            ++frees;
            if (freed) break;
        }
        EXPECT_GT(job.big_units.done - big_before, 2) << name << ": large blocks freed";
        EXPECT_EQ(most_a_step, 1) << name << ": large blocks freed in one step";
        EXPECT_GE(frees, job.big_units.done - big_before) << name;
    }
}

// A load of large blocks abandoned after any of its steps, building or
// freeing what it replaced, frees everything it held and leaves the
// snapshot in force as it was (or, once swapped, the new one whole); steps
// past their deadline, so the big units (the block's and the tables' pages,
// the large frees) each get a step of their own.
TEST(SnapshotLoadJobTest, LoadAbandonedAfterAnyStepFreesWhatItHeld) {
    const std::string large = large_text(2000);
    const std::string small = in_force_text;
    const struct {
        const char* name;
        const std::string& in_force;
        const std::string& next;
    } cases[] = {{"a large load over a small snapshot", small, large},
                 {"a small load replacing a large snapshot", large, small}};
    const bx::load_budget passed{0, 0};
    for (const auto& c : cases) {
        snapshot_test::owned_snapshot at_once;
        ASSERT_TRUE(bx::load_snapshot_text(at_once.snapshot, c.in_force.data(), c.in_force.size(), nullptr));
        ASSERT_TRUE(bx::load_snapshot_text(at_once.snapshot, c.next.data(), c.next.size(), nullptr));
        const std::string loaded = whole(at_once.snapshot);
        bool swapped_and_freed = false;
        for (int32_t stop_after = 1; !swapped_and_freed; ++stop_after) {
            const long live_before = bx::alloc_testing::live_blocks();
            {
                snapshot_test::owned_snapshot owned;
                ASSERT_TRUE(bx::load_snapshot_text(owned.snapshot, c.in_force.data(), c.in_force.size(), nullptr));
                const std::string in_force = whole(owned.snapshot);
                bx::snapshot_load_job job{};
                bx::begin_snapshot_load_text(job, c.next.data(), c.next.size(), true);
                bool swapped = false;
                for (int32_t step = 0; step < stop_after; ++step) {
                    if (!swapped) {
                        const bx::load_progress progress = bx::step_snapshot_load(job, owned.snapshot, passed);
                        ASSERT_NE(progress, bx::load_progress::failed) << c.name << ", step " << step;
                        if (progress == bx::load_progress::ready) {
                            snapshot_test::owned_list revoked;
                            bx::swap_snapshot_load(job, owned.snapshot, revoked.list);
                            swapped = true;
                        }
                    } else if (bx::release_retired_snapshot(job, passed)) {
                        swapped_and_freed = true;
                        break;
                    }
                }
                bx::abandon_snapshot_load(job);
                EXPECT_EQ(job.stage, bx::load_stage::idle) << c.name << ", after " << stop_after << " steps";
                EXPECT_EQ(whole(owned.snapshot), swapped ? loaded : in_force)
                    << c.name << ", after " << stop_after << " steps";
            }
            ASSERT_EQ(bx::alloc_testing::live_blocks(), live_before)
                << c.name << ", after " << stop_after << " steps: a leak";
        }
    }
}

// A small file (one short piece read, few lines) loads in one step even
// when the step starts past its deadline (a loaded machine preempted the
// thread): the clock is read only every 256 units, and a short piece
// counts by its size; only a whole piece is the work between two reads.
TEST(SnapshotLoadJobTest, SmallSnapshotLoadsInOneStepPastItsDeadline) {
    const std::pair<const char*, std::string> cases[] = {
        {"one line", "F c0 z\n"},
        {"records and keys", in_force_text},
        {"no final line feed", "F a g\nK a k"},
    };
    for (const auto& [name, text] : cases) {
        snapshot_test::owned_snapshot owned;
        bx::snapshot_load_job job{};
        bx::begin_snapshot_load_text(job, text.data(), text.size(), true);
        EXPECT_EQ(bx::step_snapshot_load(job, owned.snapshot, bx::load_budget{0, 0}), bx::load_progress::ready)
            << name;
        bx::abandon_snapshot_load(job);
    }
}

// A step's work after other work of the same call: with `after_other_work`
// (the refresh frees what a swap replaced right after the step that built
// the load) a large block is freed only when it fits before the deadline;
// without, the first is freed whatever the deadline, so the freeing goes
// on.
TEST(SnapshotLoadJobTest, FreeingAfterAStepPastItsDeadlineWaitsForTheNextCall) {
    const std::string text = large_text(10);
    snapshot_test::owned_snapshot owned;
    ASSERT_TRUE(bx::load_snapshot_text(owned.snapshot, text.data(), text.size(), nullptr));
    bx::snapshot_load_job job{};
    ASSERT_EQ(load_to_end(job, owned.snapshot, in_force_text), bx::load_progress::ready);
    snapshot_test::owned_list revoked;
    bx::swap_snapshot_load(job, owned.snapshot, revoked.list);
    ASSERT_NE(job.retired.table_text, nullptr);
    const bx::load_budget passed{0, 0};
    EXPECT_FALSE(bx::release_retired_snapshot(job, passed, true));
    EXPECT_NE(job.retired.table_text, nullptr) << "a large block freed after the deadline";
    EXPECT_FALSE(bx::release_retired_snapshot(job, bx::load_budget{bx::system_tick_us() + 1000, 0}, true));
    EXPECT_NE(job.retired.table_text, nullptr) << "a large block freed with less than a cold big unit left";
    EXPECT_FALSE(bx::release_retired_snapshot(job, passed));
    EXPECT_EQ(job.retired.table_text, nullptr) << "the call's first work";
    bx::abandon_snapshot_load(job);
}

// The freeing after a step of the same call, past its deadline, still frees
// a replaced snapshot that holds no large block: small blocks are units,
// counted to the next read of the clock as a step's are. A refresh whose
// small load ended past its deadline is idle again in the same call, so the
// next poll finds the next version (it polls only an idle job).
TEST(SnapshotLoadJobTest, FreeingAfterAStepPastItsDeadlineFreesASmallSnapshot) {
    snapshot_test::owned_snapshot owned;
    ASSERT_TRUE(bx::load_snapshot_text(owned.snapshot, in_force_text, std::strlen(in_force_text), nullptr));
    bx::snapshot_load_job job{};
    const std::string text = "F new n\nK u0 k0\n";
    ASSERT_EQ(load_to_end(job, owned.snapshot, text.c_str()), bx::load_progress::ready);
    snapshot_test::owned_list revoked;
    bx::swap_snapshot_load(job, owned.snapshot, revoked.list);
    ASSERT_EQ(job.stage, bx::load_stage::releasing);
    EXPECT_TRUE(bx::release_retired_snapshot(job, bx::load_budget{0, 0}, true));
    EXPECT_EQ(job.stage, bx::load_stage::idle);
    bx::abandon_snapshot_load(job);
}

// What a load built and told, line numbers included: the tables, the key
// list, each record's line and the observer's reports, in order.
struct told_lines {
    std::string events;
    static void ignored(void* context, int32_t line, bx::line_problem problem) {
        static_cast<told_lines*>(context)->events +=
            "ignored " + std::to_string(line) + ":" + std::to_string(static_cast<int>(problem)) + ";";
    }
    static void exclusions(void* context, int32_t line, int32_t record, int32_t first, int32_t count) {
        static_cast<told_lines*>(context)->events += "X " + std::to_string(line) + " " + std::to_string(record) +
                                                     " " + std::to_string(first) + " " + std::to_string(count) + ";";
    }
    static void key(void* context, int32_t line, const char* username) {
        static_cast<told_lines*>(context)->events += "K " + std::to_string(line) + " " + username + ";";
    }
    static void ts_mark(void* context, int32_t line) {
        static_cast<told_lines*>(context)->events += "TS " + std::to_string(line) + ";";
    }
};

std::string load_with_lines(const std::string& text, const bx::load_budget& budget) {
    told_lines told;
    const bx::parse_observer observer{told_lines::ignored, told_lines::exclusions, told_lines::key,
                                      told_lines::ts_mark, &told};
    snapshot_test::owned_snapshot owned;
    bx::snapshot_load_job job{};
    bx::begin_snapshot_load_text(job, text.data(), text.size(), true, &observer);
    bx::load_progress progress = bx::load_progress::working;
    while ((progress = bx::step_snapshot_load(job, owned.snapshot, budget)) == bx::load_progress::working) {
    }
    if (progress != bx::load_progress::ready) return "failed";
    snapshot_test::owned_list revoked;
    bx::swap_snapshot_load(job, owned.snapshot, revoked.list);
    bx::abandon_snapshot_load(job);
    const bx::permission_snapshot& s = owned.snapshot;
    std::string lines;
    for (int32_t i = 0; i < s.grants.count; ++i) lines += " F" + std::to_string(s.grants.records[i].line);
    for (int32_t i = 0; i < s.key_topics_table.count; ++i) lines += " S" + std::to_string(s.key_topics_table.records[i].line);
    for (int32_t i = 0; i < s.key_list.count; ++i) lines += " K" + std::to_string(s.key_list.records[i].line);
    return whole(s) + "\nlines" + lines + "\n" + told.events;
}

// The reading splits lines at their line feeds a piece at a time, and from
// a piece that holds a NUL byte on hands the lines out as they are. A line
// that crosses from one piece into the next, at every offset of its bytes,
// with carriage returns, NUL bytes and empty lines at the edge, with or
// without a final line feed, and with a NUL byte in the first piece or in
// the second, loads as the same lines within one piece do: the same
// records, texts, line numbers and reports, at once and in steps.
TEST(SnapshotLoadJobTest, LinesAcrossReadPiecesLoadAsWithinOnePiece) {
    using namespace std::string_literals;
    struct piece_case {
        const char* name;
        std::string lines;      // across the edge
        std::string as_loaded;  // the same lines as they load (a NUL ends a line's text)
    };
    const piece_case cases[] = {
        {"records", "F a g h\nX a g\nS k_a t\nK a k\n", ""},
        {"CRLF", "F a g\r\nK a k\r\n\r\n", ""},
        {"NUL within a line", "F a\0 g\nK a k\n"s, "F a\nK a k\n"},
        {"NUL before the line feed", "F a g\0\nF b h\n"s, "F a g\nF b h\n"},
        {"empty lines", "\n\r\nF a g\n\nK a k\n", ""},
        {"no final line feed", "F a g\nK a k", ""},
        {"a last line of one letter", "F a g\nF", ""},
    };
    // Filler comment lines up to a given length, few and long (under a
    // unit's 4 KiB) so the cases stay quick; the last is at least "#\n".
    const auto filler = [](size_t length, const std::string& first_line) {
        const std::string line = "#" + std::string(3998, 'c') + "\n";
        std::string text = first_line;
        text.reserve(length);
        while (text.size() + line.size() + 2 <= length) text += line;
        text += "#" + std::string(length - text.size() - 1 - 1, 'c') + "\n";
        return text;
    };
    const auto short_filler = [](const std::string& text) {
        std::string lines;
        for (char c : text) {
            if (c == '\n') lines += "#\n";
        }
        return lines;
    };
    const std::string tail = "F zed z\nTS \n";
    const std::string nul_comment = "#\0 x\n"s;
    for (const piece_case& c : cases) {
        const bool ends_file = c.lines.back() != '\n';
        const std::string as_loaded = c.as_loaded.empty() ? c.lines : c.as_loaded;
        // The NUL byte's comment: none, the first line (the first piece
        // holds it), or right after the lines (the second piece does).
        // The first piece's NUL makes every line of the file be searched
        // for as before, which other cases cover too: every fourth offset.
        for (int nul_at = 0; nul_at < (ends_file ? 2 : 3); ++nul_at) {
            for (size_t before_edge = 0; before_edge <= c.lines.size() + 1; before_edge += nul_at == 1 ? 4 : 1) {
                const std::string head = filler(bx::line_read_piece - before_edge, nul_at == 1 ? nul_comment : "");
                const std::string after = (nul_at == 2 ? nul_comment : "") + (ends_file ? "" : tail);
                const std::string text = head + c.lines + after;
                const std::string expected_text =
                    short_filler(head) + as_loaded + (nul_at == 2 ? "#\n" : "") + (ends_file ? "" : tail);
                const std::string expected = load_with_lines(expected_text, bx::unlimited_load_budget);
                const std::string where = std::string(c.name) + ", NUL comment " + std::to_string(nul_at) +
                                          ", bytes before the edge " + std::to_string(before_edge);
                ASSERT_EQ(load_with_lines(text, bx::unlimited_load_budget), expected) << where;
                if (before_edge % 5 == 0) ASSERT_EQ(load_with_lines(text, bx::load_budget{0, 7}), expected) << where;
            }
        }
    }
}

// Where the block is large, its large pages are touched ahead of the
// pieces read into them (a zero byte written past the bytes read, in a
// step of its own when steps are past their deadline): lines across the
// edge where the block's second large page begins (also a piece edge), at
// every offset, with carriage returns, a NUL byte, and without a final line
// feed, load as the same lines within one piece, at once and in steps.
TEST(SnapshotLoadJobTest, LinesAcrossTheBlocksLargePageEdgeLoadAsWithinOnePiece) {
    using namespace std::string_literals;
    const struct {
        const char* name;
        std::string lines;
        std::string as_loaded;
    } cases[] = {
        {"records, CRLF", "F a g\r\nX a g\nK a k\r\n", ""},
        {"NUL within a line", "F a\0 g\nK a k\n"s, "F a\nK a k\n"},
        {"no final line feed", "F a g\nK a k", ""},
    };
    const std::string tail = "F zed z\nTS \n";
    const std::string comment = "#" + std::string(3998, 'c') + "\n";
    for (const auto& c : cases) {
        const bool ends_file = c.lines.back() != '\n';
        const std::string as_loaded = c.as_loaded.empty() ? c.lines : c.as_loaded;
        for (size_t before_edge = 0; before_edge <= c.lines.size() + 1; ++before_edge) {
            const size_t head_size = bx::large_block_unit - before_edge;
            std::string head;
            size_t comments = 0;
            while (head.size() + comment.size() + 2 <= head_size) {
                head += comment;
                ++comments;
            }
            head += "#" + std::string(head_size - head.size() - 2, 'c') + "\n";
            ++comments;
            const std::string text = head + c.lines + (ends_file ? "" : tail);
            std::string short_head;
            for (size_t i = 0; i < comments; ++i) short_head += "#\n";
            const std::string expected = load_with_lines(short_head + as_loaded + (ends_file ? "" : tail),
                                                         bx::unlimited_load_budget);
            const std::string where = std::string(c.name) + ", bytes before the edge " + std::to_string(before_edge);
            if (before_edge % 4 == 0) ASSERT_EQ(load_with_lines(text, bx::unlimited_load_budget), expected) << where;
            ASSERT_EQ(load_with_lines(text, bx::load_budget{0, 0}), expected) << where;
        }
    }
}

// Lines "F <prefix><i> g", one per user.
std::string grant_lines(const char* prefix, int count) {
    std::string text;
    for (int i = 0; i < count; ++i) text += std::string("F ") + prefix + std::to_string(i) + " g\n";
    return text;
}

// Once the file is read to its end the job closes it, before any line is
// parsed, so a writer may replace it (Windows refuses a rename over
// an open file); a file of more than one read piece stays open meanwhile.
TEST(SnapshotLoadJobTest, FileIsClosedOnceReadToItsEnd) {
    const long live_at_start = bx::alloc_testing::live_blocks();
    struct closing_case {
        const char* name;
        int users;
        bool open_after_one_line;
    };
    const closing_case cases[] = {{"within one piece", 1000, false}, {"over one piece", 120000, true}};
    for (const closing_case& c : cases) {
        const std::string path = snapshot_test::temp_file("job_closing.txt");
        snapshot_test::write_file(path, grant_lines("u", c.users) + "TS \n");
        snapshot_test::owned_snapshot owned;
        bx::snapshot_load_job job{};
        ASSERT_TRUE(bx::begin_snapshot_load(job, path.c_str(), true));
        ASSERT_EQ(bx::step_snapshot_load(job, owned.snapshot, one_unit), bx::load_progress::working) << c.name;
        EXPECT_EQ(job.stage, bx::load_stage::reading) << c.name << ": lines are left to read";
        EXPECT_EQ(job.file != nullptr, c.open_after_one_line) << c.name;
        bool parsing_seen = false;
        while (bx::step_snapshot_load(job, owned.snapshot, bx::load_budget{0, 500}) == bx::load_progress::working) {
            if (job.reader.ended) EXPECT_EQ(job.file, nullptr) << c.name;
            if (job.stage == bx::load_stage::lines && !parsing_seen) {
                parsing_seen = true;
                EXPECT_EQ(job.file, nullptr) << c.name << ": closed before the lines are parsed";
            }
        }
        EXPECT_TRUE(parsing_seen) << c.name;
        EXPECT_EQ(job.file, nullptr) << c.name;
        snapshot_test::owned_list revoked;
        bx::swap_snapshot_load(job, owned.snapshot, revoked.list);
        bx::abandon_snapshot_load(job);
        EXPECT_EQ(owned.snapshot.grants.count, c.users) << c.name;
    }
    EXPECT_EQ(bx::alloc_testing::live_blocks(), live_at_start);
}

// A file that grows after the load opened it outgrows the block sized for
// it. Where the open file's version is known, the size it no longer has
// drops the load; where it is not, the block grows and the load takes all
// the file gave, or, when the block cannot grow, the load is dropped whole
// rather than put in force with the part read. Every allocation fails in
// turn; a dropped load leaves the snapshot in force and leaks nothing.
TEST(SnapshotLoadJobTest, FileThatGrowsWhileReadIsLoadedWholeOrDropped) {
    const std::string path = snapshot_test::temp_file("job_growing.txt");
    const std::string first = grant_lines("a", 10);
    const std::string grown = grant_lines("b", 4000);  // far past the block's room
    for (const bool version_known : {true, false}) {
        bool completed = false;
        for (long n = 1; !completed; ++n) {
            const long live_before = bx::alloc_testing::live_blocks();
            {
                snapshot_test::owned_snapshot owned;
                ASSERT_TRUE(bx::load_snapshot_text(owned.snapshot, in_force_text, std::strlen(in_force_text), nullptr));
                const std::string in_force = whole(owned.snapshot);
                snapshot_test::write_file(path, first);
                bx::snapshot_load_job job{};
                ASSERT_TRUE(bx::begin_snapshot_load(job, path.c_str(), true));
                if (!version_known) job.version.size = -1;
                snapshot_test::write_file(path, first + grown);  // in place: the open file grows
                bx::alloc_testing::fail_at(n);
                bx::load_progress progress = bx::load_progress::working;
                while ((progress = bx::step_snapshot_load(job, owned.snapshot, bx::load_budget{0, 97})) ==
                       bx::load_progress::working) {
                }
                completed = !bx::alloc_testing::failure_injected();
                bx::alloc_testing::reset();
                const std::string name = std::string(version_known ? "version known" : "version unknown") +
                                         ", allocation " + std::to_string(n);
                if (progress == bx::load_progress::ready) {
                    EXPECT_FALSE(version_known) << name;
                    EXPECT_TRUE(completed) << name;
                    snapshot_test::owned_list revoked;
                    bx::swap_snapshot_load(job, owned.snapshot, revoked.list);
                    bx::abandon_snapshot_load(job);
                    EXPECT_EQ(owned.snapshot.grants.count, 4010) << name << ": the whole file";
                } else {
                    EXPECT_TRUE(version_known || !completed) << name;
                    EXPECT_EQ(job.stage, bx::load_stage::idle) << name;
                    EXPECT_EQ(whole(owned.snapshot), in_force) << name;
                }
            }
            EXPECT_EQ(bx::alloc_testing::live_blocks(), live_before) << "allocation " << n << " leaks";
        }
    }
}

// A writer that appends to the file in place, or writes it in place while
// the load reads it (opened when only its start was written), makes it
// outgrow the block sized at the open. Where the open file's version is
// known the load is dropped anyway (its size changed), so the block never
// grows: growing it would copy all read so far and clear as much again in
// one step (tens of milliseconds for a file of tens of MiB). The load is
// dropped, however the steps are cut, and the snapshot in force stays.
TEST(SnapshotLoadJobTest, FileThatOutgrowsItsBlockWithItsVersionKnownIsDroppedWithoutGrowingIt) {
    const std::string path = snapshot_test::temp_file("job_outgrowing.txt");
    struct grow_case {
        const char* name;
        std::string at_open;
        std::string appended;
    };
    const std::string over_a_piece = grant_lines("a", static_cast<int>(bx::line_read_piece / 8));
    const grow_case cases[] = {
        {"a few lines, then many MiB", grant_lines("a", 10), grant_lines("b", 400000)},
        {"over a piece, then many MiB", over_a_piece, grant_lines("b", 400000)},
        {"over a piece, then past the block's slack", over_a_piece, grant_lines("b", 1000)},
        {"empty, then a few KiB", "", grant_lines("b", 1000)},
    };
    const bx::load_budget budgets[] = {one_unit, bx::load_budget{0, 0}, bx::unlimited_load_budget};
    for (const grow_case& grow : cases) {
        for (const bx::load_budget& budget : budgets) {
            const std::string name = std::string(grow.name) + ", max units " + std::to_string(budget.max_units) +
                                     ", deadline " + std::to_string(budget.deadline_us);
            const long live_before = bx::alloc_testing::live_blocks();
            {
                snapshot_test::owned_snapshot owned;
                ASSERT_TRUE(bx::load_snapshot_text(owned.snapshot, in_force_text, std::strlen(in_force_text), nullptr));
                const std::string in_force = whole(owned.snapshot);
                snapshot_test::write_file(path, grow.at_open);
                bx::snapshot_load_job job{};
                ASSERT_TRUE(bx::begin_snapshot_load(job, path.c_str(), true)) << name;
                ASSERT_GE(job.version.size, 0) << name;
                snapshot_test::write_file(path, grow.at_open + grow.appended);  // in place: the open file grows
                bx::load_progress progress = bx::load_progress::working;
                // Reading allocates nothing but a grown block; the load is
                // dropped before its tables are sized.
                bx::alloc_testing::reset();
                while ((progress = bx::step_snapshot_load(job, owned.snapshot, budget)) ==
                       bx::load_progress::working) {
                }
                EXPECT_EQ(bx::alloc_testing::attempts(), 0) << name << ": the block grew";
                EXPECT_EQ(progress, bx::load_progress::failed) << name;
                EXPECT_EQ(job.stage, bx::load_stage::idle) << name;
                EXPECT_EQ(whole(owned.snapshot), in_force) << name;
            }
            EXPECT_EQ(bx::alloc_testing::live_blocks(), live_before) << name << ": leaks";
        }
    }
}

#if defined(__linux__)
// A file whose size, as examined, stays while it gives more bytes than
// that (Linux's process files say 0 bytes) has not changed: its block
// still grows and the load takes all the file gave, at once and in steps.
TEST(SnapshotLoadJobTest, FileReportingASizeBelowItsBytesIsLoadedWhole) {
    for (const bx::load_budget& budget : {bx::unlimited_load_budget, bx::load_budget{0, 0}}) {
        snapshot_test::owned_snapshot owned;
        bx::snapshot_load_job job{};
        ASSERT_TRUE(bx::begin_snapshot_load(job, "/proc/self/maps", true));
        ASSERT_EQ(job.version.size, 0);
        bx::load_progress progress = bx::load_progress::working;
        while ((progress = bx::step_snapshot_load(job, owned.snapshot, budget)) == bx::load_progress::working) {
        }
        EXPECT_EQ(progress, bx::load_progress::ready) << "max units " << budget.max_units;
        EXPECT_GT(job.build.line, 10) << "every line read";
        bx::abandon_snapshot_load(job);
    }
}
#else
TEST(SnapshotLoadJobTest, FileReportingASizeBelowItsBytesIsLoadedWhole) {
    GTEST_SKIP() << "needs Linux's process files";
}
#endif

// Through the plugin: a reload spread over many calls, with one unit of
// work a call.
class SlicedReloadTest : public ::testing::Test {
protected:
    void SetUp() override { live_at_start_ = bx_test::live_blocks(); }
    void TearDown() override {
        bx::alloc_testing::reset();
        bx_test::cleanup_plugin();
        bx_test::reset_fake_broker();
        EXPECT_EQ(bx_test::live_blocks(), live_at_start_);
    }
    void start(const std::string& text, int64_t mtime) {
        ASSERT_TRUE(bx_test::write_snapshot(path_, text, mtime));
        ASSERT_EQ(bx_test::init_plugin({{"server_id", "0a1b2c3d"}, {"snapshot_path", path_}}), 0);
    }
    // One call of the refresh with a budget of one unit of work.
    bool step(bx::load_report* report = nullptr) {
        return bx::reload_snapshot_if_changed(bx::g_plugin.refresh, bx::g_plugin.snapshot, bx::g_plugin.snapshot_lock,
                                              path_.c_str(), report, one_unit);
    }
    std::string tables() {
        bx::lock_guard hold(bx::g_plugin.snapshot_lock);
        return dump_tables(bx::g_plugin.snapshot);
    }
    bool grants_of(const char* user) {
        bx::lock_guard hold(bx::g_plugin.snapshot_lock);
        return bx::find_user_grants(bx::g_plugin.snapshot, user) != nullptr;
    }
    int32_t queued() {
        bx::lock_guard hold(bx::g_plugin.snapshot_lock);
        return bx::g_plugin.refresh.queue.names.count;
    }
    static std::string users(const char* prefix, int count, const char* key) {
        std::string text;
        for (int i = 0; i < count; ++i) {
            text += std::string("F ") + prefix + std::to_string(i) + " g\nK " + prefix + std::to_string(i) + " " +
                    key + "\n";
        }
        return text + "TS \n";
    }

    std::string path_ = bx_test::scratch_path("sliced_reload.txt");
    bx_test::test_clock clock_;
    long live_at_start_ = 0;
};

TEST_F(SlicedReloadTest, ChecksBetweenStepsDecideWithTheOldSnapshotAndRevocationsComeAtTheSwap) {
    start(users("old", 300, "k1"), 1700000000);
    ASSERT_TRUE(bx_test::write_snapshot(path_, users("old", 150, "k2") + users("new", 300, "k1"), 1700000100));
    clock_.advance_tick(2000);
    bx::load_report report{};
    int32_t calls = 0;
    while (!step(&report)) {
        ++calls;
        ASSERT_TRUE(bx::g_plugin.refresh.load_pending.load());
        ASSERT_TRUE(grants_of("old299")) << "call " << calls << ": the old snapshot decides";
        ASSERT_FALSE(grants_of("new0")) << "call " << calls;
        ASSERT_EQ(queued(), 0) << "call " << calls << ": nothing is revoked before the swap";
        ASSERT_EQ(bx::g_plugin.refresh.loaded_mtime_seconds.load(), 1700000000) << "call " << calls;
        ASSERT_LT(calls, 100000);
    }
    EXPECT_GT(calls, 900) << "the load was spread over many calls";
    EXPECT_TRUE(grants_of("new299"));
    EXPECT_FALSE(grants_of("old299"));
    EXPECT_EQ(bx::g_plugin.refresh.loaded_mtime_seconds.load(), 1700000100);
    EXPECT_EQ(queued(), 300) << "every old user: 150 changed keys, 150 removed";
    EXPECT_TRUE(report.opened);
    EXPECT_EQ(report.grants, 450);
    EXPECT_EQ(report.key_lines, 450);
    EXPECT_EQ(report.revoked, 300);
    EXPECT_EQ(report.slices, calls + 1);
    EXPECT_LE(report.longest_slice_microseconds, report.microseconds);
    // The replaced tables are freed in the calls that follow, before any
    // new poll.
    while (bx::g_plugin.refresh.load_pending.load()) ASSERT_FALSE(step());
    EXPECT_EQ(bx::g_plugin.refresh.job.stage, bx::load_stage::idle);
}

#if !defined(_WIN32)
// The file is read a piece at a time: it must be larger than one piece for
// the load to still be reading it when the writer acts.
constexpr int users_over_one_piece = 60000;
static_assert(users_over_one_piece * 20 > static_cast<int>(bx::line_read_piece), "a file of more than one piece");

TEST_F(SlicedReloadTest, FileReplacedMidLoadFinishesTheVersionItOpenedAndTheNextPollTakesTheNewer) {
    start("F first x\n", 1700000000);
    ASSERT_TRUE(bx_test::write_snapshot(path_, users("second", users_over_one_piece, "k"), 1700000100));
    clock_.advance_tick(2000);
    for (int i = 0; i < 50; ++i) ASSERT_FALSE(step());
    ASSERT_TRUE(bx_test::write_snapshot(path_, "F third x\n", 1700000200));
    while (!step()) {
    }
    EXPECT_TRUE(grants_of("second59999")) << "the load read the file it opened, whole";
    EXPECT_FALSE(grants_of("third"));
    EXPECT_EQ(bx::g_plugin.refresh.loaded_mtime_seconds.load(), 1700000100);
    while (bx::g_plugin.refresh.load_pending.load()) step();
    EXPECT_FALSE(step()) << "no poll is due yet";
    clock_.advance_tick(2000);
    while (!step()) {
    }
    EXPECT_EQ(tables(), "F third : x | X:\n");
    EXPECT_EQ(bx::g_plugin.refresh.loaded_mtime_seconds.load(), 1700000200);
}

// A writer that rewrites the file in place while it is read would give a
// mix of two versions: the load is abandoned, the snapshot in force stays,
// and the next poll loads the file.
TEST_F(SlicedReloadTest, FileRewrittenInPlaceMidLoadIsNotPutInForce) {
    start("F first x\n", 1700000000);
    ASSERT_TRUE(bx_test::write_snapshot(path_, users("second", users_over_one_piece, "k"), 1700000100));
    clock_.advance_tick(2000);
    for (int i = 0; i < 50; ++i) ASSERT_FALSE(step());
    snapshot_test::write_file(path_, "F third x\n");
    snapshot_test::set_mtime(path_, 1700000200);
    bx::load_report report{};
    while (!step(&report)) {
    }
    EXPECT_FALSE(report.opened);
    EXPECT_TRUE(report.abandoned);
    EXPECT_EQ(tables(), "F first : x | X:\n");
    EXPECT_EQ(bx::g_plugin.refresh.loaded_mtime_seconds.load(), 1700000000);
    clock_.advance_tick(2000);
    while (!step(&report)) {
    }
    EXPECT_TRUE(report.opened);
    EXPECT_EQ(tables(), "F third : x | X:\n");
}
// A writer that rewrites the file in place with contents of the same size
// and puts its modification time back (a copy that keeps times, onto the
// file) leaves size and modification time as the load opened them; its
// change time moved while the path still names the open file, so the load,
// which may hold parts of both versions, is not put in force. The next poll
// loads the new version whole.
TEST_F(SlicedReloadTest, FileRewrittenInPlaceKeepingSizeAndTimeMidLoadIsNotPutInForce) {
    start("F first x\n", 1700000000);
    const std::string second = users("second", users_over_one_piece, "k");
    const std::string third = users("thirds", users_over_one_piece, "k");
    ASSERT_EQ(second.size(), third.size());
    ASSERT_TRUE(bx_test::write_snapshot(path_, second, 1700000100));
    clock_.advance_tick(2000);
    for (int i = 0; i < 50; ++i) ASSERT_FALSE(step());
    ASSERT_EQ(bx::g_plugin.refresh.job.stage, bx::load_stage::reading);
    std::FILE* in_place = std::fopen(path_.c_str(), "r+b");
    ASSERT_NE(in_place, nullptr);
    ASSERT_EQ(std::fwrite(third.data(), 1, third.size(), in_place), third.size());
    std::fclose(in_place);
    snapshot_test::set_mtime(path_, 1700000100);
    bx::load_report report{};
    while (!step(&report)) {
    }
    EXPECT_FALSE(report.opened);
    EXPECT_TRUE(report.abandoned);
    EXPECT_TRUE(grants_of("first")) << "the snapshot in force stays";
    EXPECT_FALSE(grants_of("second0"));
    EXPECT_FALSE(grants_of(("thirds" + std::to_string(users_over_one_piece - 1)).c_str()));
    clock_.advance_tick(2000);
    while (!step(&report)) {
    }
    EXPECT_TRUE(report.opened);
    EXPECT_TRUE(grants_of("thirds0"));
    EXPECT_TRUE(grants_of(("thirds" + std::to_string(users_over_one_piece - 1)).c_str()));
    EXPECT_FALSE(grants_of("second0"));
    EXPECT_FALSE(grants_of(("second" + std::to_string(users_over_one_piece - 1)).c_str()));
}
#else
// Windows refuses a rename over a file that a load holds open, and the load
// holds it across its steps; the writer retries (the test's own writer for
// at most 2 s), so the replacement comes after the load.
TEST_F(SlicedReloadTest, FileReplacedMidLoadFinishesTheVersionItOpenedAndTheNextPollTakesTheNewer) {
    GTEST_SKIP() << "no rename over an open file on Windows";
}
TEST_F(SlicedReloadTest, FileRewrittenInPlaceMidLoadIsNotPutInForce) {
    GTEST_SKIP() << "no rename over an open file on Windows";
}
TEST_F(SlicedReloadTest, FileRewrittenInPlaceKeepingSizeAndTimeMidLoadIsNotPutInForce) {
    GTEST_SKIP() << "an in-place rewrite of a file a load holds open is not tried on Windows";
}
#endif

// Each allocation failing in turn while the reload runs a unit a call: the
// snapshot in force, its version and the queue stay until a load succeeds,
// which the next poll's does; nothing leaks.
// The call whose step builds the load swaps it in and then frees what it
// replaced with what is left of the same budget: with the deadline passed,
// no large block of the replaced snapshot is freed in that call (giving
// back tens of MiB takes milliseconds); the next calls free them.
TEST_F(SlicedReloadTest, CallThatSwapsPastItsDeadlineFreesNoLargeBlock) {
    std::string large = users("old", 10, "k1");
    const std::string comment = "#" + std::string(4000, 'c') + "\n";
    while (large.size() < 2 * bx::large_block_min) large = comment + large;
    start(large, 1700000000);
    ASSERT_TRUE(bx_test::write_snapshot(path_, users("new", 10, "k1"), 1700000100));
    clock_.advance_tick(2000);
    const bx::load_budget passed{0, 0};
    const auto call = [this, &passed] {
        return bx::reload_snapshot_if_changed(bx::g_plugin.refresh, bx::g_plugin.snapshot, bx::g_plugin.snapshot_lock,
                                              path_.c_str(), nullptr, passed);
    };
    while (!call()) {
    }
    ASSERT_TRUE(grants_of("new9"));
    const bx::snapshot_load_job& job = bx::g_plugin.refresh.job;
    ASSERT_EQ(job.stage, bx::load_stage::releasing);
    EXPECT_NE(job.retired.table_text, nullptr) << "the replaced block was freed after the deadline";
    for (int calls = 0; job.stage != bx::load_stage::idle && calls < 100; ++calls) call();
    EXPECT_EQ(job.stage, bx::load_stage::idle);
}

TEST_F(SlicedReloadTest, AllocationFailingAtAnyStepIsTriedAgainAtTheNextPoll) {
    const std::string next = users("old", 20, "k1") + users("new", 30, "k1");
    bool completed = false;
    for (long n = 1; !completed; ++n) {
        start(users("old", 40, "k1"), 1700000000);
        ASSERT_TRUE(bx_test::write_snapshot(path_, next, 1700000100));
        clock_.advance_tick(2000);
        bx::alloc_testing::fail_at(n);
        while (!step()) {
        }
        completed = !bx::alloc_testing::failure_injected();
        bx::alloc_testing::reset();
        // A failure after the swap (the queue's own index) loses nobody.
        if (!completed && !grants_of("new29")) {
            EXPECT_TRUE(grants_of("old39")) << "allocation " << n;
            EXPECT_FALSE(grants_of("new0")) << "allocation " << n;
            EXPECT_EQ(queued(), 0) << "allocation " << n;
            EXPECT_EQ(bx::g_plugin.refresh.loaded_mtime_seconds.load(), 1700000000) << "allocation " << n;
            clock_.advance_tick(2000);
            while (!step()) {
            }
        }
        EXPECT_TRUE(grants_of("new29")) << "allocation " << n;
        EXPECT_FALSE(grants_of("old39")) << "allocation " << n;
        EXPECT_EQ(queued(), 20) << "allocation " << n;
        EXPECT_EQ(bx::g_plugin.refresh.loaded_mtime_seconds.load(), 1700000100) << "allocation " << n;
        bx_test::cleanup_plugin();
        EXPECT_EQ(bx_test::live_blocks(), live_at_start_) << "allocation " << n << " leaks";
    }
}

}  // namespace
