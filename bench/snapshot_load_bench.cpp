// Prints how long load_snapshot takes on a generated 1,000,000-line snapshot
// file against a bare fgets loop over the same file, and their ratio.
// Usage: bx_snapshot_load_bench [lines] [file] [runs]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "snapshot/permission_snapshot.h"
#include "snapshot/snapshot_lookup.h"

namespace {

using bench_clock = std::chrono::steady_clock;

// Per user: an F line with four patterns and a K line; every fourth user an
// X line, every tenth an S line for a plugin key, every hundredth an R line.
long write_snapshot(const char* path, long lines) {
    std::FILE* out = std::fopen(path, "w");
    if (out == nullptr) return 0;
    long written = 0;
    std::fputs("# generated snapshot\n", out);
    ++written;
    for (long user = 0; written < lines; ++user) {
        std::fprintf(out, "F user%07ld logs.public.* feed.%ld.read states.device%ld.* actions.run.%ld\n", user,
                     user % 977, user, user % 31);
        ++written;
        if (user % 4 == 0 && written < lines) {
            std::fprintf(out, "X user%07ld feed.%ld.read.secret states.device%ld.private\n", user, user % 977, user);
            ++written;
        }
        if (user % 10 == 0 && written < lines) {
            std::fprintf(out, "S plugin_key_%07ld devices/%ld/# commands/%ld/+ status/%ld\n", user, user, user, user);
            ++written;
        }
        if (user % 100 == 0 && written < lines) {
            std::fprintf(out, "R %d feed/%ld/+/data feed.%ld.{1}%s\n", (user / 100) % 3 == 0 ? -1 : 1, user, user,
                         user % 200 == 0 ? " public" : "");
            ++written;
        }
        if (written < lines) {
            std::fprintf(out, "K user%07ld %016lx%016lx\n", user, user * 2654435761L, user * 40503L);
            ++written;
        }
    }
    std::fputs("TS 1700000000\n", out);
    std::fclose(out);
    return written + 1;
}

double fgets_loop_seconds(const char* path, long* lines) {
    auto start = bench_clock::now();
    std::FILE* in = std::fopen(path, "r");
    char buffer[4096];
    long count = 0;
    while (std::fgets(buffer, sizeof buffer, in) != nullptr) ++count;
    std::fclose(in);
    *lines = count;
    return std::chrono::duration<double>(bench_clock::now() - start).count();
}

double load_seconds(const char* path, bool replace_equal_snapshot) {
    bx::permission_snapshot snapshot{};
    if (replace_equal_snapshot) bx::load_snapshot(snapshot, path, nullptr);
    auto start = bench_clock::now();
    bx::load_snapshot(snapshot, path, nullptr);
    double seconds = std::chrono::duration<double>(bench_clock::now() - start).count();
    if (bx::find_user_grants(snapshot, "user0000001") == nullptr) std::puts("lookup failed");
    bx::free_snapshot_tables(snapshot);
    bx::free_key_list(snapshot);
    return seconds;
}

}  // namespace

int main(int argc, char** argv) {
    long lines = argc > 1 ? std::atol(argv[1]) : 1000000;
    std::string path = argc > 2 ? argv[2] : "bx_snapshot_bench.txt";
    long written = write_snapshot(path.c_str(), lines);
    std::printf("file %s: %ld lines\n", path.c_str(), written);

    const int runs = argc > 3 ? std::max(1, std::atoi(argv[3])) : 5;
    double best_fgets = 1e9, best_load = 1e9, best_reload = 1e9;
    long counted = 0;
    fgets_loop_seconds(path.c_str(), &counted);  // warm the page cache
    for (int run = 0; run < runs; ++run) {
        best_fgets = std::min(best_fgets, fgets_loop_seconds(path.c_str(), &counted));
        best_load = std::min(best_load, load_seconds(path.c_str(), false));
        best_reload = std::min(best_reload, load_seconds(path.c_str(), true));
    }
    std::printf("bare fgets loop:                  %8.1f ms (%ld lines)\n", best_fgets * 1e3, counted);
    std::printf("load_snapshot into empty tables:  %8.1f ms  ratio %.2f\n", best_load * 1e3, best_load / best_fgets);
    std::printf("load_snapshot replacing a load:   %8.1f ms  ratio %.2f\n", best_reload * 1e3,
                best_reload / best_fgets);
    std::printf("(best of %d runs each)\n", runs);
    std::remove(path.c_str());
    return 0;
}
