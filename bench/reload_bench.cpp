// What a snapshot reload costs the broker, measured through the entry
// points as the broker calls them, in one process:
//   - the bare fgets loop over the generated file (the floor);
//   - mosquitto_auth_plugin_init, whose first load meets a cold heap;
//   - the first access check after init, which finds the file init read
//     unchanged and so only polls it;
//   - an access check that finds the file replaced and reloads it (the
//     first reload of the process, in its first run);
// each as its first run (what a process pays) and the best of the runs, on
// wall and on CPU time. Then the resident memory of the loaded snapshot and
// of 65,536 sessions, and the access check that carries out a reload which
// revokes 20,000 users holding sessions next to one that revokes nobody.
// The plugin's poll clock is advanced by the program, so no run waits the
// 2 s poll interval.
// Usage: bx_reload_bench [lines] [runs] [folder]
//
// bx_reload_bench --fresh-read [lines] [folder] measures, in a process of
// its own, the least a first load pays on this machine when it keeps the
// file's bytes in memory of its own: reading the file into a fresh large
// block of its size, next to the fgets loop and to the same read into that
// block once its pages are in place.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "check_world.h"
#include "host_functions.h"
#include "platform/clock.h"
#include "plugin/broker_api.h"
#include "plugin/plugin_state.h"
#include "snapshot_generator.h"
#include "support/snapshot_file.h"
#include "util/alloc.h"

namespace {

using bench_clock = std::chrono::steady_clock;

constexpr int session_count = 65536;
constexpr long revoked_users = 20000;

// The plugin's tick: the real one plus what the program skipped ahead.
std::atomic<uint64_t> skipped_ms{0};
uint64_t skipping_tick() { return bx::system_tick_ms() + skipped_ms.load(); }
void pass_poll_interval() { skipped_ms.fetch_add(2001); }

// Every version of the file gets a new modification time that is not
// earlier than the sessions' login times, so a changed key revokes them.
int64_t next_mtime() {
    static int64_t last = 0;
    last = std::max(last + 1, static_cast<int64_t>(std::time(nullptr)));
    return last;
}

double thread_cpu_seconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

struct timing {
    double wall_ms = 0;
    double cpu_ms = 0;
    long page_faults = 0;  // the thread's minor faults: pages touched for the first time
};

long thread_page_faults() {
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_minflt;
}

template <class Work>
timing measure(Work work) {
    const auto start = bench_clock::now();
    const double cpu_start = thread_cpu_seconds();
    const long faults_start = thread_page_faults();
    work();
    return {std::chrono::duration<double, std::milli>(bench_clock::now() - start).count(),
            (thread_cpu_seconds() - cpu_start) * 1e3, thread_page_faults() - faults_start};
}

// First run and best of the runs of one measured step.
struct series {
    const char* name;
    std::vector<timing> runs;
    timing first() const { return runs.empty() ? timing{} : runs.front(); }
    timing best() const {
        timing best{1e18, 1e18, LONG_MAX};
        for (const timing& t : runs) {
            best.wall_ms = std::min(best.wall_ms, t.wall_ms);
            best.cpu_ms = std::min(best.cpu_ms, t.cpu_ms);
            best.page_faults = std::min(best.page_faults, t.page_faults);
        }
        return runs.empty() ? timing{} : best;
    }
};

long resident_kib() {
    std::ifstream statm("/proc/self/statm");
    long size = 0, resident = 0;
    statm >> size >> resident;
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

long peak_resident_kib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
    }
    return 0;
}

// Starts the peak resident measure afresh (Linux 4.0 and later).
void reset_peak_resident() { std::ofstream("/proc/self/clear_refs") << "5"; }

long fgets_loop(const std::string& path) {
    std::FILE* in = std::fopen(path.c_str(), "r");
    if (in == nullptr) return 0;
    char buffer[4096];
    long count = 0;
    while (std::fgets(buffer, sizeof buffer, in) != nullptr) ++count;
    std::fclose(in);
    return count;
}

// What the machine charges for memory a process touches for the first
// time: CPU microseconds per 4 KiB page of a fresh 64 MiB block, from the
// heap or as the snapshot's large blocks come (huge pages where offered).
// A first load pays this for every page of its tables and texts.
double first_touch_microseconds_per_page(bool large) {
    constexpr size_t bytes = size_t{64} << 20;
    constexpr size_t page = 4096;
    char* block = static_cast<char*>(large ? bx::mem_alloc_large(bytes) : std::malloc(bytes));
    if (block == nullptr) return 0;
    // Volatile, so the stores to a block freed unread are not left out.
    volatile char* pages = block;
    const timing spent = measure([&] {
        for (size_t at = 0; at < bytes; at += page) pages[at] = 1;
    });
    const double per_page = spent.cpu_ms * 1000.0 / static_cast<double>(bytes / page);
    if (large) {
        bx::mem_free_large(block, bytes);
    } else {
        std::free(block);
    }
    return per_page;
}

std::string read_whole_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

bool init_plugin(const std::string& snapshot_path) {
    std::string path = snapshot_path;
    std::string port = "1";
    mosquitto_opt options[] = {{const_cast<char*>("snapshot_path"), path.data()},
                               {const_cast<char*>("server_id"), const_cast<char*>(bx_bench::world_server_id)},
                               {const_cast<char*>("auth_port"), port.data()}};
    void* user_data = nullptr;
    return mosquitto_auth_plugin_init(&user_data, options, 3) == 0;
}

// An access check of a client without a session: its cost is the reload.
int check_access() {
    mosquitto_acl_msg message{};
    message.topic = "brixalert/0a1b2c3d/logs/public/x";
    return mosquitto_auth_acl_check(nullptr, MOSQ_ACL_READ, bx_bench::world_handle(bx_bench::world_client::no_session),
                                    &message);
}

// The load a check begins runs in steps of about a millisecond, one a
// check: access checks until the reload is in force and the tables it
// replaced are freed, so the figure is the whole reload. The checks made and
// the longest one are kept for the report.
int reload_checks = 0;
double longest_reload_check_ms = 0;
double longest_reload_check_cpu_ms = 0;
void check_until_reloaded() {
    reload_checks = 0;
    do {
        const auto start = std::chrono::steady_clock::now();
        const double cpu_start = thread_cpu_seconds();
        check_access();
        const double cpu = (thread_cpu_seconds() - cpu_start) * 1e3;
        const double took = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        longest_reload_check_ms = std::max(longest_reload_check_ms, took);
        longest_reload_check_cpu_ms = std::max(longest_reload_check_cpu_ms, cpu);
        ++reload_checks;
    } while (bx::g_plugin.refresh.load_pending.load(std::memory_order_relaxed));
}

void fill_sessions() {
    char name[32];
    for (int i = 0; i < session_count; ++i) {
        bx_bench::generated_username(i, name);
        bx_bench::fill_session(i, name, "feed.private", "", "");
    }
}

void print_row(const char* name, timing t, timing floor) {
    std::printf("  %-44s %9.1f %9.1f %7.2f %7.2f %8ld\n", name, t.wall_ms, t.cpu_ms, t.wall_ms / floor.wall_ms,
                t.cpu_ms / floor.cpu_ms, t.page_faults);
}

// Reads the whole file into `block` in 64 KiB reads; the bytes read.
size_t read_into(const std::string& path, char* block, size_t capacity) {
    std::FILE* in = std::fopen(path.c_str(), "rb");
    if (in == nullptr) return 0;
    size_t total = 0;
    while (total < capacity) {
        const size_t got = std::fread(block + total, 1, std::min<size_t>(65536, capacity - total), in);
        if (got == 0) break;
        total += got;
    }
    std::fclose(in);
    return total;
}

// Reads the file into a fresh block of `pages`, after `idle_seconds` of
// sleep so the memory freed before has had time to go back to the host.
timing fresh_block_read(const std::string& path, size_t size, bx::block_pages pages, int idle_seconds,
                        size_t* read) {
    if (idle_seconds > 0) sleep(static_cast<unsigned>(idle_seconds));
    char* block = static_cast<char*>(bx::mem_alloc_large(size, pages));
    if (block == nullptr) return timing{};
    const timing fresh = measure([&] { *read = read_into(path, block, size); });
    bx::mem_free_large(block, size);
    return fresh;
}

int fresh_read_main(long lines, const std::string& folder, int idle_seconds) {
    const std::string path = folder + "/bx_reload_bench_fresh_" + std::to_string(getpid()) + ".txt";
    const long written = bx_bench::write_generated_snapshot(path.c_str(), lines);
    const size_t size = read_whole_file(path).size();
    if (written == 0 || size == 0) {
        std::fprintf(stderr, "cannot write %s\n", path.c_str());
        return 1;
    }
    // The file is in the page cache, as a snapshot just replaced would be.
    const timing floor = measure([&] { fgets_loop(path); });
    char* block = static_cast<char*>(bx::mem_alloc_large(size));
    if (block == nullptr) return 1;
    size_t read_fresh = 0, read_again = 0;
    const timing fresh = measure([&] { read_fresh = read_into(path, block, size); });
    const timing again = measure([&] { read_again = read_into(path, block, size); });
    bx::mem_free_large(block, size);
    size_t read_huge = 0, read_ordinary = 0;
    const timing huge = fresh_block_read(path, size, bx::block_pages::huge, idle_seconds, &read_huge);
    const timing ordinary = fresh_block_read(path, size, bx::block_pages::ordinary, idle_seconds, &read_ordinary);
    std::remove(path.c_str());
    if (read_fresh != size || read_again != size || read_huge != size || read_ordinary != size) return 1;
    std::printf("file: %ld lines, %.1f MB\n", written, static_cast<double>(size) / 1e6);
    std::printf("\n  %-44s %9s %9s %7s %7s %8s\n", "", "wall ms", "cpu ms", "wall x", "cpu x", "faults");
    print_row("bare fgets loop", floor, floor);
    print_row("read into fresh memory of the file's size", fresh, floor);
    print_row("the same read into that memory again", again, floor);
    std::printf("after %d s idle each:\n", idle_seconds);
    print_row("read into a fresh block of huge pages", huge, floor);
    print_row("read into a fresh block of 4 KiB pages", ordinary, floor);
    std::printf("a first load that keeps the file's bytes pays at least the second line here\n");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::string(argv[1]) == "--fresh-read") {
        const long lines = argc > 2 ? std::max(100L, std::atol(argv[2])) : 1000000;
        return fresh_read_main(lines, argc > 3 ? argv[3] : "/tmp", argc > 4 ? std::atoi(argv[4]) : 0);
    }
    const long lines = argc > 1 ? std::max(100L, std::atol(argv[1])) : 1000000;
    const int runs = argc > 2 ? std::clamp(std::atoi(argv[2]), 1, 50) : 5;
    const std::string folder = argc > 3 ? argv[3] : "/tmp";
    const std::string path = folder + "/bx_reload_bench_" + std::to_string(getpid()) + ".txt";
    const std::string generated = path + ".generated";
    bx::set_tick_source(skipping_tick);
    // Before anything else, while the heap holds no freed memory to reuse.
    const double first_touch = first_touch_microseconds_per_page(false);
    const double first_touch_large = first_touch_microseconds_per_page(true);

    const long written = bx_bench::write_generated_snapshot(generated.c_str(), lines);
    const std::string same_keys = read_whole_file(generated);
    std::remove(generated.c_str());
    if (written == 0 || same_keys.empty()) {
        std::fprintf(stderr, "cannot write %s\n", path.c_str());
        return 1;
    }
    std::printf("file: %ld lines, %.1f MB; %d runs\n", written, same_keys.size() / 1e6, runs);

    // The file was just written, so it is in the page cache, as a snapshot
    // that another component has just replaced would be.
    series fgets_runs{"bare fgets loop", {}};
    series init_runs{"init (first load)", {}};
    series first_check_runs{"first check after init (file unchanged)", {}};
    series reload_runs{"check that finds the file replaced", {}};
    long resident_before = 0, resident_loaded = 0, peak_reload = 0;
    long resident_without_sessions = 0, resident_with_sessions = 0;
    for (int run = 0; run < runs; ++run) {
        // A new version for each start-up, as a new process would meet.
        bx_test::write_snapshot(path, same_keys, next_mtime());
        fgets_runs.runs.push_back(measure([&] { fgets_loop(path); }));
        if (run == 0) resident_before = resident_kib();
        bool started = false;
        init_runs.runs.push_back(measure([&] { started = init_plugin(path); }));
        if (!started) {
            std::fprintf(stderr, "the plugin did not start\n");
            return 1;
        }
        if (run == 0) resident_loaded = resident_kib();
        pass_poll_interval();
        first_check_runs.runs.push_back(measure([] { check_access(); }));
        bx_test::write_snapshot(path, same_keys, next_mtime());
        pass_poll_interval();
        if (run == 0) reset_peak_resident();
        reload_runs.runs.push_back(measure([] { check_until_reloaded(); }));
        if (run == 0) {
            peak_reload = peak_resident_kib();
            // The sessions' memory, in the process's first plugin run,
            // before any table was freed that the sessions could reuse.
            resident_without_sessions = resident_kib();
            fill_sessions();
            resident_with_sessions = resident_kib();
        }
        mosquitto_auth_plugin_cleanup(nullptr, nullptr, 0);
    }

    const timing floor_first = fgets_runs.first(), floor_best = fgets_runs.best();
    std::printf("\n  %-44s %9s %9s %7s %7s %8s\n", "first run (what a process pays)", "wall ms", "cpu ms", "wall x",
                "cpu x", "faults");
    for (const series* s : {&fgets_runs, &init_runs, &first_check_runs, &reload_runs}) {
        print_row(s->name, s->first(), floor_first);
    }
    std::printf("  %-44s %9s %9s %7s %7s\n", "best of the runs", "", "", "", "");
    for (const series* s : {&fgets_runs, &init_runs, &first_check_runs, &reload_runs}) {
        print_row(s->name, s->best(), floor_best);
    }
    std::printf("the reload runs in steps, one a check: %d checks in the last run; the longest check of all "
                "runs %.2f ms wall, the most CPU a check took %.2f ms\n",
                reload_checks, longest_reload_check_ms, longest_reload_check_cpu_ms);
    std::printf("targets: the reload a check triggers <= 2.5 x fgets; the first load at init <= 3 x\n");
    std::printf("first touch of fresh memory on this machine: %.2f us of CPU per 4 KiB page from the heap, "
                "%.2f in large blocks\n",
                first_touch, first_touch_large);

    // Sessions, and revocation: every user below `revoked_users` has a
    // session and a new key in the replacement file.
    if (!init_plugin(path)) return 1;
    pass_poll_interval();
    check_access();
    fill_sessions();

    series quiet_runs{"check: reload that revokes nobody", {}};
    series revoking_runs{"check: reload that revokes 20,000 users", {}};
    long kicks = 0;
    std::string current = same_keys;
    for (int run = 0; run < runs; ++run) {
        if (run > 0) fill_sessions();
        bx_test::write_snapshot(path, current, next_mtime());
        pass_poll_interval();
        quiet_runs.runs.push_back(measure([] { check_until_reloaded(); }));
        // The keys of version run + 1 differ from those of version run.
        bx_bench::write_generated_snapshot(generated.c_str(), lines, revoked_users, run + 1);
        current = read_whole_file(generated);
        std::remove(generated.c_str());
        bx_test::write_snapshot(path, current, next_mtime());
        pass_poll_interval();
        const long kicks_before = bx_bench::kicks_seen();
        revoking_runs.runs.push_back(measure([] { check_until_reloaded(); }));
        kicks = bx_bench::kicks_seen() - kicks_before;
    }
    mosquitto_auth_plugin_cleanup(nullptr, nullptr, 0);
    std::remove(path.c_str());

    std::printf("\n%d sessions, one per user:\n", session_count);
    std::printf("  %-44s %9s %9s %9s %9s\n", "", "first wall", "first cpu", "best wall", "best cpu");
    for (const series* s : {&quiet_runs, &revoking_runs}) {
        std::printf("  %-44s %9.1f %9.1f %9.1f %9.1f\n", s->name, s->first().wall_ms, s->first().cpu_ms,
                    s->best().wall_ms, s->best().cpu_ms);
    }
    std::printf("  revoking reload minus quiet reload: %.1f ms wall, %.1f ms cpu (best); %ld kicks in the last run "
                "(target: at most 50 ms more)\n",
                revoking_runs.best().wall_ms - quiet_runs.best().wall_ms,
                revoking_runs.best().cpu_ms - quiet_runs.best().cpu_ms, kicks);

    std::printf("\nresident memory (first run):\n");
    std::printf("  snapshot of %ld lines loaded at init: %8.1f MiB\n", written,
                (resident_loaded - resident_before) / 1024.0);
    std::printf("  peak during the reload, whole process: %8.1f MiB (%.1f MiB above the loaded snapshot)\n",
                peak_reload / 1024.0, (peak_reload - resident_loaded) / 1024.0);
    std::printf("  %d sessions:                       %8.1f MiB (%.0f bytes a session)\n", session_count,
                (resident_with_sessions - resident_without_sessions) / 1024.0,
                (resident_with_sessions - resident_without_sessions) * 1024.0 / session_count);
    return 0;
}
