// The access check benchmark's mix of six checks run a fixed number of
// times, for an instruction count that a shared machine does not disturb:
//   valgrind --tool=callgrind --toggle-collect='run_mix(int)' bx_check_mix [sessions] [users]
// counts the instructions of 1,010 rounds (6,060 checks) of the world of
// check_world.h. Prints the sum of the answers; asserts nothing.
#include <cstdio>
#include <cstdlib>

#include "check_world.h"
#include "plugin/broker_api.h"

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

// Not inlined, so callgrind can count exactly the checks.
__attribute__((noinline)) int run_mix(int rounds) {
    int sum = 0;
    for (int round = 0; round < rounds; ++round) {
        for (const mix_check& check : mix) sum += bx_bench::world_check(check.client, check.access, check.topic);
    }
    return sum;
}
int main(int argc, char** argv) {
    const int sessions = argc > 1 ? std::atoi(argv[1]) : 3;
    const int users = argc > 2 ? std::atoi(argv[2]) : 10;
    if (!bx_bench::enter_world(sessions, users)) return 1;
    int sum = run_mix(10);
    sum += run_mix(1000);
    std::printf("%d\n", sum);
    bx_bench::leave_world();
    return 0;
}
