// A login storm beside a steady stream, in mosquitto 2.1: one subscriber
// receives 100 messages a second while, 1 s in, one process sends the
// CONNECTs of 100 clients at once to a broker whose auth service answers
// each login after 200 ms (it answers many at once, as a real service
// does). The longest gap between two deliveries before and after the storm,
// and the storm's logins per second (accepted logins over the time from the
// first CONNECT to the last CONNACK), for three setups of the same broker,
// run one after the other: no authentication, the version 4 module, and the
// module whose logins are answered later.
// Usage: bx_login_storm_bench [broker] [service ms] [clients] [stream seconds]
//        (default build/brokers/linux/src/mosquitto, 200, 100, 26)
#include <mosquitto.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_broker.h"
#include "mqtt_load.h"
#include "support/auth_fixture.h"
#include "support/mqtt_client.h"

namespace {

using bench_clock = std::chrono::steady_clock;

constexpr const char* server_id = "0a1b2c3d";

struct storm_result {
    int accepted = 0;
    int refused = 0;
    double seconds = 0;  // first CONNECT sent to last CONNACK received
};

// The CONNECTs of `clients` MQTT 3.1.1 clients, sent on their own sockets
// as fast as they open, then every CONNACK read as it comes (30 s at most).
storm_result run_storm(int port, int clients) {
    storm_result result;
    std::vector<pollfd> sockets;
    const auto began = bench_clock::now();
    for (int i = 0; i < clients; ++i) {
        const std::string id = "storm-" + std::to_string(i);
        const int fd = bx_test::send_raw_connect(port, id, id, "storm-pass");
        if (fd < 0) {
            ++result.refused;
            continue;
        }
        sockets.push_back({fd, POLLIN, 0});
    }
    auto last = began;
    size_t open = sockets.size();
    while (open > 0 && bench_clock::now() - began < std::chrono::seconds(30)) {
        if (poll(sockets.data(), sockets.size(), 100) <= 0) continue;
        for (pollfd& entry : sockets) {
            if (entry.fd < 0 || entry.revents == 0) continue;
            unsigned char connack[4] = {};
            const ssize_t got = recv(entry.fd, connack, sizeof connack, MSG_WAITALL);
            if (got == 4 && connack[0] == 0x20 && connack[3] == 0) {
                ++result.accepted;
            } else {
                ++result.refused;
            }
            last = bench_clock::now();
            close(entry.fd);
            entry.fd = -1;
            --open;
        }
    }
    for (pollfd& entry : sockets) {
        if (entry.fd >= 0) close(entry.fd);
    }
    result.seconds = std::chrono::duration<double>(last - began).count();
    return result;
}

struct setup {
    const char* name;
    std::string plugin;  // empty: no authentication
};

bool start_setup(bx_bench::bench_broker& broker, const setup& s, int auth_port, std::string* error) {
    if (s.plugin.empty()) return broker.start("allow_anonymous true\n", error);
    const std::string snapshot = broker.folder() + "/snapshot.txt";
    std::ofstream(snapshot) << "TS 1700000000\n";
    return broker.start("allow_anonymous false\nplugin " + s.plugin + "\nplugin_opt_auth_host 127.0.0.1\n" +
                            "plugin_opt_auth_port " + std::to_string(auth_port) + "\nplugin_opt_server_id " +
                            server_id + "\nplugin_opt_snapshot_path " + snapshot + "\n",
                        error);
}

}  // namespace

int main(int argc, char** argv) {
    const std::string broker_path = argc > 1 ? argv[1] : "build/brokers/linux/src/mosquitto";
    const int service_ms = argc > 2 ? std::clamp(std::atoi(argv[2]), 0, 5000) : 200;
    const int clients = argc > 3 ? std::clamp(std::atoi(argv[3]), 1, 1000) : 100;
    const double stream_seconds = argc > 4 ? std::clamp(std::atof(argv[4]), 3.0, 120.0) : 26.0;
    mosquitto_lib_init();

    bx_test::auth_fixture service;
    service.on_request([service_ms](const bx_test::auth_request& request) {
        if (request.path != "/internal/auth") return bx_test::http_reply(404);
        if (request.body.find("\"username\":\"bench_sub") != std::string::npos) {
            return bx_test::http_reply(200, "{\"features\":\"*\",\"topic_id\":\"S1\"}");
        }
        if (request.body.find("\"username\":\"bench_pub") != std::string::npos) {
            return bx_test::http_reply(200, "{\"features\":\"device\",\"topic_id\":\"T1\"}");
        }
        bx_test::auth_reply reply = bx_test::http_reply(200, "{\"features\":\"\",\"topic_id\":\"storm\"}");
        reply.delay_before_ms = service_ms;
        return reply;
    });
    if (!service.start()) {
        std::fprintf(stderr, "cannot start the auth service\n");
        return 1;
    }

    const setup setups[] = {
        {"no authentication", ""},
        {"mosquitto_bx_auth (version 4)", BX_PLUGIN_PATH},
        {"mosquitto_bx_auth_v5 (answered later)", BX_PLUGIN_V5_PATH},
    };
    bx_bench::delivery_workload workload;
    workload.publish_topic = "brixalert/0a1b2c3d/actions/T1/response";
    workload.subscription = "brixalert/+/actions/+/response";
    workload.publisher = {"bench_pub", "pub-pass"};
    workload.subscribers = {{"bench_sub0", "sub-pass"}};

    std::printf("broker %s; %d clients at once 1 s into a stream of 100 messages/s for %.0f s; "
                "the service answers each login after %d ms\n",
                broker_path.c_str(), clients, stream_seconds, service_ms);
    int status = 0;
    for (const setup& s : setups) {
        bx_bench::bench_broker broker;
        broker.use_executable(broker_path);
        std::string error;
        if (!start_setup(broker, s, service.port(), &error)) {
            std::fprintf(stderr, "%s: %s\n", s.name, error.c_str());
            status = 1;
            continue;
        }
        storm_result storm;
        std::thread storm_thread;
        const bx_bench::stream_result stream = bx_bench::measure_stream_gaps(
            broker.port(), workload, 10.0, stream_seconds, {1.0},
            [&] { storm_thread = std::thread([&] { storm = run_storm(broker.port(), clients); }); });
        if (storm_thread.joinable()) storm_thread.join();
        broker.stop();
        if (!stream.ok || stream.longest_gap_ms.size() != 2) {
            std::fprintf(stderr, "%s: stream: %s\n", s.name, stream.error.c_str());
            status = 1;
            continue;
        }
        std::printf("%-40s longest gap %8.1f ms before the storm, %8.1f ms from it on; %ld messages; "
                    "storm: %d accepted, %d refused in %.2f s = %.0f logins/s\n",
                    s.name, stream.longest_gap_ms[0], stream.longest_gap_ms[1], stream.received, storm.accepted,
                    storm.refused, storm.seconds, storm.seconds > 0 ? storm.accepted / storm.seconds : 0.0);
        std::fflush(stdout);
    }
    service.stop();
    mosquitto_lib_cleanup();
    return status;
}
