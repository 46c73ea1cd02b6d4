// Prints how long load_snapshot takes on a generated 1,000,000-line snapshot
// file against a bare fgets loop over the same file, and their ratio, on
// wall time and on process CPU time (steadier on a shared machine). The
// loads run in one process, so after the first they reuse freed memory;
// bx_reload_bench measures what a process pays through the entry points.
// Usage: bx_snapshot_load_bench [lines] [file] [runs]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "snapshot/permission_snapshot.h"
#include "snapshot/snapshot_lookup.h"
#include "snapshot_generator.h"

namespace {

using bench_clock = std::chrono::steady_clock;

double cpu_seconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

struct timing {
    double wall;
    double cpu;
};

// Keeps the least wall and the least CPU time seen.
void keep_best(timing& best, timing run) {
    best.wall = std::min(best.wall, run.wall);
    best.cpu = std::min(best.cpu, run.cpu);
}

timing fgets_loop_seconds(const char* path, long* lines) {
    auto start = bench_clock::now();
    double cpu_start = cpu_seconds();
    std::FILE* in = std::fopen(path, "r");
    char buffer[4096];
    long count = 0;
    while (std::fgets(buffer, sizeof buffer, in) != nullptr) ++count;
    std::fclose(in);
    *lines = count;
    return {std::chrono::duration<double>(bench_clock::now() - start).count(), cpu_seconds() - cpu_start};
}

timing load_seconds(const char* path, bool replace_equal_snapshot) {
    bx::permission_snapshot snapshot{};
    if (replace_equal_snapshot) bx::load_snapshot(snapshot, path, nullptr);
    auto start = bench_clock::now();
    double cpu_start = cpu_seconds();
    // A replacing load compares the key lists, as a refresh does.
    bx::string_list revoked{};
    bx::load_snapshot(snapshot, path, replace_equal_snapshot ? &revoked : nullptr);
    bx::string_list_release(revoked);
    timing spent{std::chrono::duration<double>(bench_clock::now() - start).count(), cpu_seconds() - cpu_start};
    if (bx::find_user_grants(snapshot, "user0000001") == nullptr) std::puts("lookup failed");
    bx::free_snapshot_tables(snapshot);
    bx::free_key_list(snapshot);
    return spent;
}

}  // namespace

int main(int argc, char** argv) {
    long lines = argc > 1 ? std::atol(argv[1]) : 1000000;
    std::string path = argc > 2 ? argv[2] : "bx_snapshot_bench.txt";
    long written = bx_bench::write_generated_snapshot(path.c_str(), lines);
    std::printf("file %s: %ld lines\n", path.c_str(), written);

    const int runs = argc > 3 ? std::max(1, std::atoi(argv[3])) : 5;
    timing best_fgets{1e9, 1e9}, best_load{1e9, 1e9}, best_reload{1e9, 1e9};
    long counted = 0;
    fgets_loop_seconds(path.c_str(), &counted);  // warm the page cache
    for (int run = 0; run < runs; ++run) {
        keep_best(best_fgets, fgets_loop_seconds(path.c_str(), &counted));
        keep_best(best_load, load_seconds(path.c_str(), false));
        keep_best(best_reload, load_seconds(path.c_str(), true));
    }
    std::printf("%-34s %10s %10s %8s %8s\n", "", "wall ms", "cpu ms", "wall x", "cpu x");
    std::printf("%-34s %10.1f %10.1f          (%ld lines)\n", "bare fgets loop", best_fgets.wall * 1e3,
                best_fgets.cpu * 1e3, counted);
    std::printf("%-34s %10.1f %10.1f %8.2f %8.2f\n", "load_snapshot into empty tables", best_load.wall * 1e3,
                best_load.cpu * 1e3, best_load.wall / best_fgets.wall, best_load.cpu / best_fgets.cpu);
    std::printf("%-34s %10.1f %10.1f %8.2f %8.2f\n", "load_snapshot replacing a load", best_reload.wall * 1e3,
                best_reload.cpu * 1e3, best_reload.wall / best_fgets.wall, best_reload.cpu / best_fgets.cpu);
    std::printf("target: load at most 5 x the bare fgets loop\n");
    std::printf("(best of %d runs each)\n", runs);
    std::remove(path.c_str());
    return 0;
}
