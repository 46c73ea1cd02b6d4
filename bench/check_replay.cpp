// Random access checks replayed with a fixed seed, for comparing the
// answers of two builds: prints every answer (the broker's code) so that
// the outputs of two builds can be compared with diff. Asserts nothing.
//   bx_check_replay v4|v5 [checks] [seed]
// The requests mix what brokers send with what none does: access codes
// outside the three known ones, a missing topic, empty, binary, wildcard,
// and long topics around the cache's 61-byte limit; between checks,
// sessions are filled again with other users, features and ids, and the
// snapshot generation is raised, so cached answers are dropped and
// decided again. v5 runs the checks through the version 5 module's check.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "check_world.h"
#include "plugin/broker_api.h"
#include "plugin/plugin_state.h"

namespace {

using bx_bench::world_client;

const char* const prefixes[] = {"brixalert/0a1b2c3d/", "brixview/0a1b2c3d/", "brixalert/ffffffff/", "inbox/",
                                "$SYS/", "", "brixview/feed/internal/", "/", "brixview/0a1b2c3d"};
const char* const rests[] = {"logs/public/x", "logs/private/+", "logs/private/secret", "logs/private/x", "states/a/b",
                             "feed/news/sport", "feed/private/x", "#", "+/+", "P1/x", "T1/x", "sc1/y", "logs/#",
                             "states/+/b", "", "logs/public/x/"};
// Topics the world's users are mostly granted, so that allowances and
// denials both come often.
const char* const granted[] = {"brixalert/0a1b2c3d/logs/public/x", "brixalert/0a1b2c3d/logs/private/x",
                               "brixview/0a1b2c3d/states/a/b", "brixview/0a1b2c3d/feed/news/sport",
                               "brixalert/0a1b2c3d/logs/private/+", "inbox/P1/x", "inbox/P1/y",
                               "brixalert/0a1b2c3d/heartbeat", "brixview/0a1b2c3d/feed/private/x",
                               "brixalert/0a1b2c3d/logs/private/secret", "brixview/0a1b2c3d/states/a/+",
                               "brixalert/0a1b2c3d/logs/#", "brixview/0a1b2c3d/status"};
const int access_codes[] = {1, 1, 1, 1, 2, 4, 4, 0, 3, 8, 16, -1};
const world_client clients[] = {world_client::plain_user, world_client::plain_user, world_client::plain_user,
                                world_client::publish_sid, world_client::scope_sid, world_client::no_session};

std::string random_topic(std::mt19937& rng) {
    switch (rng() % 8) {
        case 0: {  // random bytes, no terminator inside
            std::string topic(rng() % 80, 'x');
            for (char& c : topic) c = static_cast<char>(1 + rng() % 255);
            return topic;
        }
        case 1: {  // around the cache's limit
            std::string topic = std::string(prefixes[rng() % 3]) + "logs/public/";
            topic.resize(59 + rng() % 6, 'a');
            if (rng() % 2) topic.back() = 'b';
            return topic;
        }
        case 2: case 3: case 4: case 5:
            return granted[rng() % (sizeof granted / sizeof *granted)];
        default:
            return std::string(prefixes[rng() % (sizeof prefixes / sizeof *prefixes)]) +
                   rests[rng() % (sizeof rests / sizeof *rests)];
    }
}

}  // namespace

int main(int argc, char** argv) {
    const bool ticked = argc > 1 && std::strcmp(argv[1], "v5") == 0;
    const long checks = argc > 2 ? std::atol(argv[2]) : 200000;
    const unsigned seed = argc > 3 ? static_cast<unsigned>(std::atol(argv[3])) : 26;
    const int sessions = 3;
    if (!bx_bench::enter_world(sessions, 10)) return 1;
    std::mt19937 rng(seed);
    const char* const users[] = {"user0000008", "user0000009", "user0000009", "user0000001", "nobody"};
    const char* const features[] = {"", "feed.private", "feed.private feed.news"};
    const char* const scope_sids[] = {"", "sc1"};
    const char* const publish_sids[] = {"", "P1"};
    std::string line;
    long allowed = 0;
    for (long i = 0; i < checks; ++i) {
        const uint32_t event = rng() % 500;
        if (event < 5) {
            bx::g_plugin.snapshot_generation.fetch_add(1, std::memory_order_relaxed);
        } else if (event == 5) {
            bx_bench::fill_session(static_cast<int>(rng() % sessions), users[rng() % 5], features[rng() % 3],
                                   scope_sids[rng() % 2], publish_sids[rng() % 2]);
        }
        const world_client client = clients[rng() % (sizeof clients / sizeof *clients)];
        const int access = access_codes[rng() % (sizeof access_codes / sizeof *access_codes)];
        const std::string topic = random_topic(rng);
        const bool no_topic = rng() % 200 == 0;
        const char* text = no_topic ? nullptr : topic.c_str();
        int code;
        if (ticked) {
            code = text == nullptr ? 12 : bx_bench::world_ticked_check(client, access, text);
        } else {
            code = bx_bench::world_check(client, access, text);
        }
        if (code == 0) ++allowed;
        line += static_cast<char>('0' + code % 40);
        if (line.size() == 100) {
            std::printf("%s\n", line.c_str());
            line.clear();
        }
    }
    std::printf("%s\nallowed %ld of %ld\n", line.c_str(), allowed, checks);
    bx_bench::leave_world();
    return 0;
}
