// The access check benchmark's mix of six checks run a fixed number of
// times, for an instruction count that a shared machine does not disturb:
//   valgrind --tool=callgrind --toggle-collect='run_mix(int, bool)' bx_check_mix [sessions] [users]
// counts the instructions of 1,010 rounds (6,060 checks) of the world of
// check_world.h. Prints the sum of the answers; asserts nothing. Every
// check after the first round is answered from its session's decision
// cache; with BX_BENCH_CACHE=cold the snapshot generation is raised before
// each check, so each one decides again (the path of a check that misses).
// BX_BENCH_MODULE=v5 runs the mix through the version 5 module's check
// (its access event's call), which the tick keeps: no clock, no poll, no
// binding test; otherwise through the version 4 entry point.
// BX_BENCH_METRICS sets metrics_interval (seconds); when on, one check
// after the mix publishes a turn, and the count of figures is printed.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "check_world.h"
#include "host_functions.h"
#include "plugin/broker_api.h"
#include "plugin/plugin_state.h"

namespace {

using bx_bench::world_client;

struct mix_check {
    world_client client;
    int access;
    const char* topic;
};
const mix_check mix[] = {
    {world_client::plain_user, MOSQ_ACL_READ, "brixalert/0a1b2c3d/logs/public/x"},
    {world_client::plain_user, MOSQ_ACL_READ, "brixalert/0a1b2c3d/logs/private/x"},
    {world_client::plain_user, MOSQ_ACL_READ, "brixview/0a1b2c3d/states/a/b"},
    {world_client::plain_user, MOSQ_ACL_READ, "brixview/0a1b2c3d/feed/news/sport"},
    {world_client::plain_user, MOSQ_ACL_SUBSCRIBE, "brixalert/0a1b2c3d/logs/private/+"},
    {world_client::publish_sid, MOSQ_ACL_WRITE, "inbox/P1/x"},
};
}  // namespace

// The module whose check the mix runs through.
bool g_ticked = false;

// Not inlined, so callgrind can count exactly the checks.
__attribute__((noinline)) int run_mix(int rounds, bool cold) {
    int sum = 0;
    for (int round = 0; round < rounds; ++round) {
        for (const mix_check& check : mix) {
            if (cold) bx::g_plugin.snapshot_generation.fetch_add(1, std::memory_order_relaxed);
            sum += g_ticked ? bx_bench::world_ticked_check(check.client, check.access, check.topic)
                            : bx_bench::world_check(check.client, check.access, check.topic);
        }
    }
    return sum;
}
int main(int argc, char** argv) {
    const int sessions = argc > 1 ? std::atoi(argv[1]) : 3;
    const int users = argc > 2 ? std::atoi(argv[2]) : 10;
    if (!bx_bench::enter_world(sessions, users)) return 1;
    const char* cache = std::getenv("BX_BENCH_CACHE");
    const bool cold = cache != nullptr && std::strcmp(cache, "cold") == 0;
    const char* module = std::getenv("BX_BENCH_MODULE");
    g_ticked = module != nullptr && std::strcmp(module, "v5") == 0;
    int sum = run_mix(10, cold);
    sum += run_mix(1000, cold);
    std::printf("%d\n", sum);
    // With metrics on, one more check once a turn is due publishes it, so
    // callgrind can count a publication apart
    // (--toggle-collect='bx::publish_due_metrics(unsigned long)').
    const char* metrics = std::getenv("BX_BENCH_METRICS");
    if (metrics != nullptr && std::atoi(metrics) > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(metrics) * 1000 + 100));
        sum += bx_bench::world_check(mix[0].client, mix[0].access, mix[0].topic);
        std::printf("published: %ld\n", bx_bench::published_seen());
    }
    bx_bench::leave_world();
    return 0;
}
