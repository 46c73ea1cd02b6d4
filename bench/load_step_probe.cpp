// Times each step of a snapshot load run as the plugin runs it, a fixed
// number of units a step, by the thread's CPU time: the longest step of each
// stage and where it was, for a first load in a fresh process (fresh memory)
// and a second load that replaces it (the key lists compared), then the
// freeing of the replaced tables. With a budget in milliseconds instead of
// units ("1ms", "4ms"), each step runs until that deadline as the plugin's
// calls do (a step, the swap once built, and the freeing, with one
// deadline), and each step's CPU and wall time are reported: the longest,
// how many took over 5 ms of CPU, in which stage, and what the longest did.
// Prints figures; asserts nothing.
// Usage: bx_load_step_probe [lines] [folder] [units a step | N ms]
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <ctime>
#include <vector>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/clock.h"
#include "snapshot/snapshot_load_job.h"
#include "snapshot_generator.h"

namespace {

double wall_ms() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) * 1e-6;
}

long thread_faults() {
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_minflt + usage.ru_majflt;
}

double thread_cpu_ms() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) * 1e-6;
}

const char* stage_name(bx::load_stage stage) {
    switch (stage) {
        case bx::load_stage::idle: return "idle";
        case bx::load_stage::reading: return "reading";
        case bx::load_stage::lines: return "lines";
        case bx::load_stage::grants_index: return "grants_index";
        case bx::load_stage::exclusion_owners: return "exclusion_owners";
        case bx::load_stage::exclusion_counts: return "exclusion_counts";
        case bx::load_stage::exclusion_chains: return "exclusion_chains";
        case bx::load_stage::key_topics_index: return "key_topics_index";
        case bx::load_stage::key_index: return "key_index";
        case bx::load_stage::key_comparison: return "key_comparison";
        case bx::load_stage::ready: return "ready";
        case bx::load_stage::releasing: return "releasing";
    }
    return "?";
}

constexpr int stages = static_cast<int>(bx::load_stage::releasing) + 1;

struct stage_figures {
    int steps;
    double total_ms;
    double longest_ms;
    long longest_at;  // the line or position the longest step began at
};

// Where a step begins: the line parsed, or the stage's position.
long progress_of(const bx::snapshot_load_job& job) {
    if (job.stage == bx::load_stage::reading) return static_cast<long>(job.reader.scanned);
    if (job.stage == bx::load_stage::lines) return job.build.line;
    return job.position;
}

void report(const char* name, const stage_figures (&figures)[stages]) {
    double total = 0;
    double longest = 0;
    int steps = 0;
    for (int i = 0; i < stages; ++i) {
        const stage_figures& f = figures[i];
        if (f.steps == 0) continue;
        total += f.total_ms;
        steps += f.steps;
        if (f.longest_ms > longest) longest = f.longest_ms;
        std::printf("  %-17s %6d steps %8.1f ms CPU, longest %6.2f ms (from %ld)\n",
                    stage_name(static_cast<bx::load_stage>(i)), f.steps, f.total_ms, f.longest_ms, f.longest_at);
    }
    std::printf("%s: %d steps, %.1f ms CPU, longest step %.2f ms\n", name, steps, total, longest);
}

// Steps the job `units` units a step, filing each step under the stage it
// began in, until it is ready (or, releasing, idle).
bool run(bx::snapshot_load_job& job, bx::permission_snapshot& snapshot, int units, const char* name) {
    stage_figures figures[stages] = {};
    const bx::load_budget budget{UINT64_MAX, units};
    for (;;) {
        const int stage = static_cast<int>(job.stage);
        const long at = progress_of(job);
        const double start = thread_cpu_ms();
        bool done = false;
        bool failed = false;
        if (job.stage == bx::load_stage::releasing) {
            done = bx::release_retired_snapshot(job, budget);
        } else {
            const bx::load_progress progress = bx::step_snapshot_load(job, snapshot, budget);
            done = progress == bx::load_progress::ready;
            failed = progress == bx::load_progress::failed;
        }
        const double took = thread_cpu_ms() - start;
        stage_figures& f = figures[stage];
        ++f.steps;
        f.total_ms += took;
        if (took > f.longest_ms) {
            f.longest_ms = took;
            f.longest_at = at;
        }
        if (failed) {
            std::printf("%s: the load failed\n", name);
            return false;
        }
        if (done) break;
    }
    report(name, figures);
    if (job.stage == bx::load_stage::ready) {
        bx::string_list revoked{};
        bx::swap_snapshot_load(job, snapshot, revoked);
        bx::string_list_release(revoked);
    }
    return true;
}

// One step of the deadline mode: the stages it began and ended in, its
// CPU and wall time, the thread's page faults, the bytes read and lines
// parsed in it.
struct timed_step {
    bx::load_stage from;
    bx::load_stage to;
    double cpu_ms;
    double wall_ms;
    long faults;
    long bytes_read;
    long lines;
};

constexpr double slow_step_ms = 5.0;

// Steps the job as the plugin's calls do, each with a deadline `budget_us`
// after its start: a step, the swap once built, then the freeing of what
// the swap replaced, with the same deadline; until the load is in force and
// the replaced tables are freed.
bool run_deadline(bx::snapshot_load_job& job, bx::permission_snapshot& snapshot, uint64_t budget_us,
                  const char* name) {
    std::vector<timed_step> steps;
    for (;;) {
        timed_step step{};
        step.from = job.stage;
        const long read_before = job.stage == bx::load_stage::reading ? static_cast<long>(job.reader.end) : 0;
        const long lines_before = job.build.line;
        const long faults_before = thread_faults();
        const double cpu_start = thread_cpu_ms();
        const double wall_start = wall_ms();
        const bx::load_budget budget{bx::system_tick_us() + budget_us, 0};
        bool failed = false;
        const bool stepped = bx::snapshot_load_running(job);
        if (stepped) {
            const bx::load_progress progress = bx::step_snapshot_load(job, snapshot, budget);
            failed = progress == bx::load_progress::failed;
            if (progress == bx::load_progress::ready) {
                bx::string_list revoked{};
                bx::swap_snapshot_load(job, snapshot, revoked);
                bx::string_list_release(revoked);
            }
        }
        const long read_after = job.stage == bx::load_stage::reading ? static_cast<long>(job.reader.end) : 0;
        const long lines_after = job.build.line;
        if (job.stage == bx::load_stage::releasing) bx::release_retired_snapshot(job, budget, stepped);
        step.cpu_ms = thread_cpu_ms() - cpu_start;
        step.wall_ms = wall_ms() - wall_start;
        step.faults = thread_faults() - faults_before;
        step.to = job.stage;
        step.bytes_read = step.from == bx::load_stage::reading ? std::max(0L, read_after - read_before) : 0;
        step.lines = std::max(0L, lines_after - lines_before);
        steps.push_back(step);
        if (failed) {
            std::printf("%s: the load failed\n", name);
            return false;
        }
        if (job.stage == bx::load_stage::idle) break;
    }
    struct by_stage {
        int steps;
        int slow;
        double cpu_ms;
        double longest_cpu_ms;
        double longest_wall_ms;
    } stages_seen[stages] = {};
    double cpu = 0;
    double longest_cpu = 0;
    double longest_wall = 0;
    int slow = 0;
    for (const timed_step& step : steps) {
        by_stage& s = stages_seen[static_cast<int>(step.from)];
        ++s.steps;
        s.cpu_ms += step.cpu_ms;
        s.longest_cpu_ms = std::max(s.longest_cpu_ms, step.cpu_ms);
        s.longest_wall_ms = std::max(s.longest_wall_ms, step.wall_ms);
        cpu += step.cpu_ms;
        longest_cpu = std::max(longest_cpu, step.cpu_ms);
        longest_wall = std::max(longest_wall, step.wall_ms);
        if (step.cpu_ms > slow_step_ms) {
            ++s.slow;
            ++slow;
        }
    }
    for (int i = 0; i < stages; ++i) {
        const by_stage& s = stages_seen[i];
        if (s.steps == 0) continue;
        std::printf("  %-17s %6d steps %8.1f ms CPU, longest %6.2f ms CPU %6.2f ms wall, %d over %.0f ms CPU\n",
                    stage_name(static_cast<bx::load_stage>(i)), s.steps, s.cpu_ms, s.longest_cpu_ms,
                    s.longest_wall_ms, s.slow, slow_step_ms);
    }
    std::printf("%s: %zu steps, %.1f ms CPU, longest step %.2f ms CPU, %.2f ms wall; %d over %.0f ms CPU\n", name,
                steps.size(), cpu, longest_cpu, longest_wall, slow, slow_step_ms);
    // The longest steps by CPU, with what they did.
    std::vector<timed_step> longest = steps;
    std::sort(longest.begin(), longest.end(),
              [](const timed_step& a, const timed_step& b) { return a.cpu_ms > b.cpu_ms; });
    for (size_t i = 0; i < longest.size() && i < 5; ++i) {
        const timed_step& step = longest[i];
        std::printf("    %6.2f ms CPU %6.2f ms wall: %s to %s, %ld faults, %ld bytes read, %ld lines\n", step.cpu_ms,
                    step.wall_ms, stage_name(step.from), stage_name(step.to), step.faults, step.bytes_read,
                    step.lines);
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const long lines = argc > 1 ? std::atol(argv[1]) : 1000000;
    const std::string folder = argc > 2 ? argv[2] : "/tmp";
    const std::string step_arg = argc > 3 ? argv[3] : "256";
    const bool deadline = step_arg.size() > 2 && step_arg.compare(step_arg.size() - 2, 2, "ms") == 0;
    const int units = deadline ? 0 : std::atoi(step_arg.c_str());
    const uint64_t budget_us = deadline ? static_cast<uint64_t>(std::atof(step_arg.c_str()) * 1000.0) : 0;
    const std::string path = folder + "/bx_load_step_probe.txt";
    const long written = bx_bench::write_generated_snapshot(path.c_str(), lines);
    if (written == 0) {
        std::fprintf(stderr, "cannot write %s\n", path.c_str());
        return 1;
    }
    if (deadline) {
        std::printf("%ld lines, steps of %.1f ms by the deadline, thread CPU and wall time a step\n", written,
                    static_cast<double>(budget_us) / 1000.0);
    } else {
        std::printf("%ld lines, %d units a step, thread CPU time a step\n", written, units);
    }
    bx::permission_snapshot snapshot{};
    bx::snapshot_load_job job{};
    for (const char* name : {"first load (fresh process)", "second load (replacing)"}) {
        if (!bx::begin_snapshot_load(job, path.c_str(), true)) {
            std::fprintf(stderr, "cannot open %s\n", path.c_str());
            return 1;
        }
        if (deadline) {
            if (!run_deadline(job, snapshot, budget_us, name)) return 1;
            continue;
        }
        if (!run(job, snapshot, units, name)) return 1;
        if (job.stage == bx::load_stage::releasing) run(job, snapshot, units, "  freeing the replaced tables");
    }
    bx::free_snapshot_tables(snapshot);
    bx::free_key_list(snapshot);
    std::remove(path.c_str());
    return 0;
}
