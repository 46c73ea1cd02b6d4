// A login storm beside a steady stream, in mosquitto 2.1: one subscriber
// receives 100 messages a second while, 1 s in, one process sends the
// CONNECTs of 100 clients at once to a broker whose auth service answers
// each login after 200 ms (it answers many at once, as a real service
// does). The longest gap between two deliveries before and after the storm,
// and the storm's logins per second (accepted logins over the time from the
// first CONNECT to the last CONNACK), for three setups of the same broker,
// run one after the other: no authentication, the version 4 module, and the
// module whose logins are answered later.
// With --reconnect, clients that give up: only the module whose logins are
// answered later, `clients` clients each sending a CONNECT and, when no
// CONNACK accepts it within `give up` seconds, closing the socket and
// connecting again, under a fresh client id each time (fresh) or always the
// same one (fixed); a refused login tries again at the same pace. Prints
// when the last client got in, and how many connections it took.
// Usage: bx_login_storm_bench [broker] [service ms] [clients] [stream seconds]
//        (default build/brokers/linux/src/mosquitto, 200, 100, 26)
//        bx_login_storm_bench --reconnect fresh|fixed [clients] [give up s] [service ms] [limit s] [broker]
//                             [spread s]
//        (default 1500, 3, 1000, 40, build/brokers/linux/src/mosquitto, 0: all at once)
// BX_BENCH_V5_PLUGIN names another build of the module to load instead of
// this build's, to set the same run beside an older one.
#include <mosquitto.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

std::string v5_plugin() {
    const char* other = std::getenv("BX_BENCH_V5_PLUGIN");
    return other != nullptr && other[0] != '\0' ? other : BX_PLUGIN_V5_PATH;
}

struct reconnect_result {
    int in = 0;               // clients let in
    long connections = 0;     // CONNECTs sent
    long refused = 0;         // CONNACKs that refused
    long given_up = 0;        // connections closed unanswered
    double last_in_s = 0;     // when the last client got in, from the first CONNECT
    double half_in_s = 0;     // when half of them were in
};

// The CONNECT of an MQTT 3.1.1 client: clean session, username, password.
std::string connect_packet(const std::string& client_id, const std::string& username, const std::string& password) {
    const auto text = [](const std::string& value) {
        return std::string{static_cast<char>(value.size() >> 8), static_cast<char>(value.size() & 0xff)} + value;
    };
    const std::string body = text("MQTT") + std::string{4, static_cast<char>(0xC2), 0, 60} + text(client_id) +
                             text(username) + text(password);
    return std::string{0x10, static_cast<char>(body.size())} + body;  // under 128 bytes here
}

// A socket to the broker on loopback whose connection is under way: the
// program never waits in connect() (a full listen queue would hold it for
// a SYN retry, about a second, during which no other client reads its
// CONNACK or gives up). -1 when no socket could be made.
int start_connecting(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 && errno != EINPROGRESS) {
        close(fd);
        return -1;
    }
    return fd;
}

// Clients that give up after `give_up_s` without a CONNACK and connect again
// (a fresh id each time, or their fixed one), until all are in or
// `limit_s` has passed. Each client's time runs from the start of its
// connection, as a client's connect time-out does; connections are made
// without blocking, so one slow connection holds up no other client.
// With `spread_s` above 0 the clients' first connections are spread evenly
// over that time instead of all at once, so they do not give up in step.
reconnect_result run_reconnecting(int port, int clients, bool fresh_ids, double give_up_s, double limit_s,
                                  double spread_s) {
    struct client {
        int fd = -1;
        int attempts = 0;
        bench_clock::time_point sent{};
        std::string packet;  // the CONNECT, until the connection is made and it is sent
        bool in = false;
    };
    reconnect_result result;
    std::vector<client> all(static_cast<size_t>(clients));
    const auto began = bench_clock::now();
    const auto give_up = std::chrono::duration_cast<bench_clock::duration>(std::chrono::duration<double>(give_up_s));
    const auto seconds_since = [&](bench_clock::time_point at) {
        return std::chrono::duration<double>(at - began).count();
    };
    const auto connect_client = [&](int i) {
        client& c = all[static_cast<size_t>(i)];
        const std::string user = "storm-" + std::to_string(i);
        const std::string id = fresh_ids ? user + "-" + std::to_string(c.attempts) : user;
        ++c.attempts;
        ++result.connections;
        c.sent = bench_clock::now();
        c.packet = connect_packet(id, user, "storm-pass");
        c.fd = start_connecting(port);
    };
    const auto first_at = [&](int i) {
        return began + std::chrono::duration_cast<bench_clock::duration>(
                           std::chrono::duration<double>(spread_s * i / clients));
    };
    std::vector<pollfd> waiting;
    std::vector<int> owner;
    while (result.in < clients && bench_clock::now() - began < std::chrono::duration<double>(limit_s)) {
        waiting.clear();
        owner.clear();
        const auto now = bench_clock::now();
        for (int i = 0; i < clients; ++i) {
            client& c = all[static_cast<size_t>(i)];
            if (c.in) continue;
            if (c.attempts == 0) {
                if (now < first_at(i)) continue;
                connect_client(i);
            }
            if (now - c.sent >= give_up) {
                // Unanswered, refused or never connected: try again.
                if (c.fd >= 0) {
                    close(c.fd);
                    c.fd = -1;
                    ++result.given_up;
                }
                connect_client(i);
            }
            if (c.fd >= 0) {
                waiting.push_back({c.fd, static_cast<short>(c.packet.empty() ? POLLIN : POLLOUT), 0});
                owner.push_back(i);
            }
        }
        if (poll(waiting.data(), waiting.size(), 20) <= 0) continue;
        for (size_t k = 0; k < waiting.size(); ++k) {
            if (waiting[k].revents == 0) continue;
            client& c = all[static_cast<size_t>(owner[k])];
            if (!c.packet.empty()) {
                // The connection is made (or failed): send the CONNECT.
                int error = 0;
                socklen_t length = sizeof error;
                if (getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0 ||
                    send(c.fd, c.packet.data(), c.packet.size(), MSG_NOSIGNAL) !=
                        static_cast<ssize_t>(c.packet.size())) {
                    close(c.fd);
                    c.fd = -1;  // tried again when its time is up
                }
                c.packet.clear();
                continue;
            }
            unsigned char connack[4] = {};
            const ssize_t got = recv(c.fd, connack, sizeof connack, MSG_WAITALL);
            if (got == 4 && connack[0] == 0x20 && connack[3] == 0) {
                c.in = true;
                ++result.in;
                result.last_in_s = seconds_since(bench_clock::now());
                if (result.in == (clients + 1) / 2) result.half_in_s = result.last_in_s;
                // Stays connected, as a client that got in does.
            } else {
                ++result.refused;
                close(c.fd);
                c.fd = -1;
            }
        }
    }
    for (client& c : all) {
        if (c.fd >= 0) close(c.fd);
    }
    return result;
}

int reconnect_main(int argc, char** argv) {
    const bool fresh_ids = argc > 2 ? std::strcmp(argv[2], "fixed") != 0 : true;
    const int clients = argc > 3 ? std::clamp(std::atoi(argv[3]), 1, 5000) : 1500;
    const double give_up_s = argc > 4 ? std::clamp(std::atof(argv[4]), 0.1, 60.0) : 3.0;
    const int service_ms = argc > 5 ? std::clamp(std::atoi(argv[5]), 0, 5000) : 1000;
    const double limit_s = argc > 6 ? std::clamp(std::atof(argv[6]), 1.0, 600.0) : 40.0;
    const std::string broker_path = argc > 7 ? argv[7] : "build/brokers/linux/src/mosquitto";
    const double spread_s = argc > 8 ? std::clamp(std::atof(argv[8]), 0.0, 60.0) : 0.0;
    // Each client holds a socket here and one in the broker.
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        setrlimit(RLIMIT_NOFILE, &files);
    }
    mosquitto_lib_init();
    bx_test::auth_fixture service;
    service.on_request([service_ms](const bx_test::auth_request& request) {
        if (request.path != "/internal/auth") return bx_test::http_reply(404);
        bx_test::auth_reply reply = bx_test::http_reply(200, "{\"features\":\"\",\"topic_id\":\"storm\"}");
        reply.delay_before_ms = service_ms;
        return reply;
    });
    if (!service.start()) {
        std::fprintf(stderr, "cannot start the auth service\n");
        return 1;
    }
    bx_bench::bench_broker broker;
    broker.use_executable(broker_path);
    std::string error;
    const std::string plugin = v5_plugin();
    const setup s{"mosquitto_bx_auth_v5", plugin};
    if (!start_setup(broker, s, service.port(), &error)) {
        std::fprintf(stderr, "broker: %s\n", error.c_str());
        return 1;
    }
    std::printf("broker %s, module %s; %d clients giving up after %.1f s and connecting again under %s ids; "
                "the service answers each login after %d ms; first connections spread over %.1f s\n",
                broker_path.c_str(), plugin.c_str(), clients, give_up_s, fresh_ids ? "fresh" : "fixed", service_ms,
                spread_s);
    const reconnect_result r = run_reconnecting(broker.port(), clients, fresh_ids, give_up_s, limit_s, spread_s);
    broker.stop();
    service.stop();
    std::printf("%d of %d in; half in %.2f s, the last in %.2f s (limit %.0f s); %ld connections, %ld given up "
                "unanswered, %ld refused; the service asked %d times\n",
                r.in, clients, r.half_in_s, r.last_in_s, limit_s, r.connections, r.given_up, r.refused,
                service.count("/internal/auth"));
    mosquitto_lib_cleanup();
    return r.in == clients ? 0 : 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "--reconnect") == 0) return reconnect_main(argc, argv);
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
        {"mosquitto_bx_auth_v5 (answered later)", v5_plugin()},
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
