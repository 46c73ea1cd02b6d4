// Cost of mosquitto_auth_acl_check (Google Benchmark): a fixed mix of six
// checks with the session table and the snapshot at several sizes, and
// each topic kind alone at the smallest and the largest size. After the
// runs it prints the cost per check of the mix for every size, and the mix
// at the largest size against the smallest, on CPU time (the median of the
// repetitions), since the machine is shared.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "check_world.h"
#include "plugin/broker_api.h"

namespace {

using bx_bench::world_client;

// One check to time: which of the world's clients asks, the MOSQ_ACL_* access it asks for, the
// topic, and the answer the world must give before any timing starts.
struct check_case {
    const char* label;
    world_client client;
    int access;
    const char* topic;
    int expected;  // 0 allowed, 12 denied: a different answer means the case measures the wrong path
};

// Each row is timed twice: all six together in check_mix, and each alone through check_one, under
// its label.
const check_case mix[] = {
    {"read public log", world_client::plain_user, MOSQ_ACL_READ, "brixalert/0a1b2c3d/logs/public/x", 0},
    {"read private log with a grant", world_client::plain_user, MOSQ_ACL_READ, "brixalert/0a1b2c3d/logs/private/x", 0},
    {"read states", world_client::plain_user, MOSQ_ACL_READ, "brixview/0a1b2c3d/states/a/b", 0},
    {"read feed through an access rule", world_client::plain_user, MOSQ_ACL_READ,
     "brixview/0a1b2c3d/feed/news/sport", 0},
    {"subscribe private logs", world_client::plain_user, MOSQ_ACL_SUBSCRIBE, "brixalert/0a1b2c3d/logs/private/+", 0},
    {"write inbox, publish sid", world_client::publish_sid, MOSQ_ACL_WRITE, "inbox/P1/x", 0},
};
// The number of rows (six). It turns a mix iteration's time into time per check, and it scales the
// items processed.
constexpr int mix_size = sizeof mix / sizeof mix[0];

// Kinds outside the mix, measured alone.
const check_case others[] = {
    {"no session, subscribe status", world_client::no_session, MOSQ_ACL_SUBSCRIBE, "brixview/0a1b2c3d/status", 0},
    {"read heartbeat", world_client::plain_user, MOSQ_ACL_READ, "brixalert/0a1b2c3d/heartbeat", 0},
    {"read protected feed", world_client::plain_user, MOSQ_ACL_READ, "brixview/0a1b2c3d/feed/internal/x/y", 12},
    {"scope sid, read private log", world_client::scope_sid, MOSQ_ACL_READ, "brixalert/sc1/logs/private/x", 0},
};

// The sizes handed to enter_world: entries in the session table and users in the snapshot.
struct world_size {
    int sessions;
    int users;
};

// Paired by index for the two corners: index 0 gives 3 sessions / 10 users and index 2 gives 65536
// / 100000. print_summary reads index 2, so each array needs at least three entries.
const int session_counts[] = {3, 1000, 65536};
const int user_counts[] = {10, 10000, 100000};

// Runs the check once, outside the timed loop. A wrong answer skips the benchmark with a message
// such as "read protected feed: unexpected answer 0". The reporter drops errored runs, so the
// timing of a wrong path is never summarised.
bool answers_as_expected(benchmark::State& state, const check_case& c) {
    int result = bx_bench::world_check(c.client, c.access, c.topic);
    if (result == c.expected) return true;
    state.SkipWithError((std::string(c.label) + ": unexpected answer " + std::to_string(result)).c_str());
    return false;
}

// The world must be entered, and all six answers checked, before timing starts. Each iteration
// then runs all six checks.
void check_mix(benchmark::State& state, world_size size) {
    if (!bx_bench::enter_world(size.sessions, size.users)) {
        state.SkipWithError("plugin did not start");
        return;
    }
    for (const check_case& c : mix) {
        if (!answers_as_expected(state, c)) return;
    }
    for (auto _ : state) {
        // DoNotOptimize keeps each result alive, so the compiler cannot drop the call as unused.
        for (const check_case& c : mix) benchmark::DoNotOptimize(bx_bench::world_check(c.client, c.access, c.topic));
    }
    // Counting six items per iteration makes the reported items/s the number of checks per second.
    state.SetItemsProcessed(state.iterations() * mix_size);
}

// The case is taken by value: the lambda in main registers a copy for each size.
void check_one(benchmark::State& state, world_size size, check_case c) {
    if (!bx_bench::enter_world(size.sessions, size.users)) {
        state.SkipWithError("plugin did not start");
        return;
    }
    if (!answers_as_expected(state, c)) return;
    for (auto _ : state) benchmark::DoNotOptimize(bx_bench::world_check(c.client, c.access, c.topic));
    state.SetItemsProcessed(state.iterations());
}

// For example, {3, 10} gives "sessions:3/users:10". Registration and the summary's lookups both
// build names with this function, so the two always match.
std::string size_name(world_size size) {
    return "sessions:" + std::to_string(size.sessions) + "/users:" + std::to_string(size.users);
}

// Keeps the CPU time per iteration of every repetition, by benchmark name.
class recording_reporter : public benchmark::ConsoleReporter {
public:
    // Keeps only the per-repetition runs, not aggregates such as mean or median.
    // GetAdjustedCPUTime is per iteration in run.time_unit, so multiplying by 1e9 over that unit's
    // multiplier gives nanoseconds. With the default nanosecond unit, the factor is 1.
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.run_type == Run::RT_Iteration && !run.error_occurred && run.iterations > 0) {
                // Keyed by the registered name, so the five repetitions of a mix benchmark append
                // five values under one key.
                cpu_ns[run.run_name.function_name].push_back(run.GetAdjustedCPUTime() * 1e9 /
                                                     benchmark::GetTimeUnitMultiplier(run.time_unit));
            }
        }
        // Forwards afterwards, so the console output stays as it would be without the recording.
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, std::vector<double>> cpu_ns;
};

// Takes a copy, so sorting leaves the caller's vector alone. {3,1,2} gives 2; {4,1,3,2} gives
// (2+3)/2 = 2.5; empty gives 0.
double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    size_t middle = values.size() / 2;
    return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// A cell whose benchmark never ran, for example one removed by --benchmark_filter, prints 0.
void print_summary(const recording_reporter& reporter) {
    std::printf("\nmix of %d checks, CPU ns per check (median of repetitions):\n", mix_size);
    std::printf("%10s", "sessions");
    for (int users : user_counts) std::printf(" %12d users", users);
    std::printf("\n");
    for (int sessions : session_counts) {
        std::printf("%10d", sessions);
        for (int users : user_counts) {
            auto found = reporter.cpu_ns.find("mix/" + size_name({sessions, users}));
            double ns = found == reporter.cpu_ns.end() ? 0 : median(found->second) / mix_size;
            std::printf(" %18.0f", ns);
        }
        std::printf("\n");
    }
    auto smallest = reporter.cpu_ns.find("mix/" + size_name({session_counts[0], user_counts[0]}));
    auto largest = reporter.cpu_ns.find("mix/" + size_name({session_counts[2], user_counts[2]}));
    // Without both corners there is no ratio, and neither the per-kind table nor the ratio is
    // printed.
    if (smallest == reporter.cpu_ns.end() || largest == reporter.cpu_ns.end()) return;
    double small_ns = median(smallest->second) / mix_size;
    double large_ns = median(largest->second) / mix_size;
    std::printf("\neach kind of the mix alone, CPU ns per check:\n");
    // Only the six mix kinds are listed; the rows in "others" are timed but not summarised.
    for (world_size size : {world_size{session_counts[0], user_counts[0]}, world_size{session_counts[2], user_counts[2]}}) {
        std::vector<double> kinds;
        for (const check_case& c : mix) {
            auto found = reporter.cpu_ns.find(std::string(c.label) + "/" + size_name(size));
            if (found == reporter.cpu_ns.end()) continue;
            kinds.push_back(median(found->second));
            std::printf("  %-34s %-28s %8.0f\n", c.label, size_name(size).c_str(), kinds.back());
        }
        std::printf("  median of the kinds at %s: %.0f ns\n", size_name(size).c_str(), median(kinds));
    }
    std::printf("\nmix at %d sessions / %d users: %.0f ns per check (target: median check < 1000 ns)\n",
                session_counts[2], user_counts[2], large_ns);
    std::printf("ratio of the mix, %d sessions / %d users to %d sessions / %d users: %.2f (target <= 1.5)\n",
                session_counts[2], user_counts[2], session_counts[0], user_counts[0], large_ns / small_ns);
}

}  // namespace

int main(int argc, char** argv) {
    // In the order that builds each world once.
    auto register_kinds = [](world_size size) {
        // The ten kinds: the mix first, then the others.
        std::vector<check_case> cases(std::begin(mix), std::end(mix));
        cases.insert(cases.end(), std::begin(others), std::end(others));
        for (const check_case& c : cases) {
            benchmark::RegisterBenchmark((std::string(c.label) + "/" + size_name(size)).c_str(), check_one, size, c);
        }
    };
    // The grid starts at 3/10 and ends at 65536/100000. Kinds at the smallest size come just
    // before it and kinds at the largest size just after it, so neighbouring runs share a size.
    register_kinds({session_counts[0], user_counts[0]});
    for (int sessions : session_counts) {
        for (int users : user_counts) {
            world_size size{sessions, users};
            // Five repetitions: the median is the third value after sorting.
            benchmark::RegisterBenchmark(("mix/" + size_name(size)).c_str(), check_mix, size)->Repetitions(5);
        }
    }
    register_kinds({session_counts[2], user_counts[2]});
    // Comes after registration: it consumes the --benchmark_* flags, and any argument left over
    // ends the program with status 1.
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    recording_reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    // The summary reads only the reporter's figures, so the world can be left first.
    bx_bench::leave_world();
    print_summary(reporter);
    return 0;
}
