// Times each step of a snapshot load run as the plugin runs it, a fixed
// number of units a step, by the thread's CPU time: the longest step of each
// stage and where it was, for a first load in a fresh process (fresh memory)
// and a second load that replaces it (the key lists compared), then the
// freeing of the replaced tables. Prints figures; asserts nothing.
// Usage: bx_load_step_probe [lines] [folder] [units a step]
#include <ctime>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "snapshot/snapshot_load_job.h"
#include "snapshot_generator.h"

namespace {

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

}  // namespace

int main(int argc, char** argv) {
    const long lines = argc > 1 ? std::atol(argv[1]) : 1000000;
    const std::string folder = argc > 2 ? argv[2] : "/tmp";
    const int units = argc > 3 ? std::atoi(argv[3]) : 256;
    const std::string path = folder + "/bx_load_step_probe.txt";
    const long written = bx_bench::write_generated_snapshot(path.c_str(), lines);
    if (written == 0) {
        std::fprintf(stderr, "cannot write %s\n", path.c_str());
        return 1;
    }
    std::printf("%ld lines, %d units a step, thread CPU time a step\n", written, units);
    bx::permission_snapshot snapshot{};
    bx::snapshot_load_job job{};
    for (const char* name : {"first load (fresh process)", "second load (replacing)"}) {
        if (!bx::begin_snapshot_load(job, path.c_str(), true)) {
            std::fprintf(stderr, "cannot open %s\n", path.c_str());
            return 1;
        }
        if (!run(job, snapshot, units, name)) return 1;
        if (job.stage == bx::load_stage::releasing) run(job, snapshot, units, "  freeing the replaced tables");
    }
    bx::free_snapshot_tables(snapshot);
    bx::free_key_list(snapshot);
    std::remove(path.c_str());
    return 0;
}
