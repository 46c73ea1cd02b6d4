// Messages delivered per second and logins per second through the real
// broker over loopback, for one workload under four setups: no
// authentication, the broker's own password and ACL files, the broker's
// dynamic security plugin, and our plugin with a loopback auth service.
// All four brokers run at once; the rounds visit them in turn, each round
// starting with the next, so that the machine's load falls on each alike;
// the median round is reported.
// Usage: bx_broker_bench [rounds] [seconds per delivery run]
#include <mosquitto.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bench_broker.h"
#include "mqtt_load.h"
#include "support/auth_fixture.h"

namespace {

using bx_bench::bench_broker;
using bx_bench::mqtt_account;

constexpr const char* server_id = "0a1b2c3d";
constexpr const char* publish_topic = "brixalert/0a1b2c3d/actions/T1/response";
constexpr const char* subscription = "brixalert/+/actions/+/response";
constexpr int subscriber_count = 4;

const mqtt_account publisher{"bench_pub", "pub-pass"};
const mqtt_account login_account{"bench_login", "login-pass"};

std::vector<mqtt_account> subscriber_accounts() {
    std::vector<mqtt_account> accounts;
    for (int i = 0; i < subscriber_count; ++i) accounts.push_back({"bench_sub" + std::to_string(i), "sub-pass"});
    return accounts;
}

std::vector<mqtt_account> all_accounts() {
    std::vector<mqtt_account> accounts = subscriber_accounts();
    accounts.push_back(publisher);
    accounts.push_back(login_account);
    return accounts;
}

struct setup {
    explicit setup(const char* label) : name(label), broker(std::make_unique<bench_broker>()) {}
    std::string name;
    std::unique_ptr<bench_broker> broker;
    std::vector<double> delivered_per_second;
    std::vector<double> logins_per_second;
    bool ok = false;
};

bool start_open_broker(bench_broker& broker, std::string* error) {
    return broker.start("allow_anonymous true\n", error);
}

bool start_file_broker(bench_broker& broker, std::string* error) {
    const std::string passwords = broker.folder() + "/passwords";
    bool first = true;
    for (const mqtt_account& account : all_accounts()) {
        std::vector<std::string> argv{"/usr/bin/mosquitto_passwd", "-b"};
        if (first) argv.push_back("-c");
        argv.insert(argv.end(), {passwords, account.username, account.password});
        if (!bx_bench::run_program(argv, broker.folder() + "/passwd.out")) {
            *error = "mosquitto_passwd failed";
            return false;
        }
        first = false;
    }
    std::ofstream acl(broker.folder() + "/acl");
    acl << "user " << publisher.username << "\ntopic write " << publish_topic << "\n";
    for (const mqtt_account& account : subscriber_accounts()) {
        acl << "user " << account.username << "\ntopic read " << subscription << "\n";
    }
    acl.close();
    return broker.start("allow_anonymous false\npassword_file " + passwords + "\nacl_file " + broker.folder() +
                            "/acl\n",
                        error);
}

std::string dynamic_security_library() {
    for (const char* path : {"/usr/lib/x86_64-linux-gnu/mosquitto_dynamic_security.so",
                             "/usr/lib/mosquitto_dynamic_security.so", "/usr/lib/aarch64-linux-gnu/mosquitto_dynamic_security.so"}) {
        if (std::filesystem::exists(path)) return path;
    }
    return {};
}

bool start_dynamic_security_broker(bench_broker& broker, std::string* error) {
    const std::string library = dynamic_security_library();
    if (library.empty()) {
        *error = "the dynamic security plugin is not installed";
        return false;
    }
    const std::string config = broker.folder() + "/dynamic-security.json";
    const std::string output = broker.folder() + "/ctrl.out";
    const std::string admin = "bench_admin", admin_password = "admin-pass";
    if (!bx_bench::run_program({"/usr/bin/mosquitto_ctrl", "dynsec", "init", config, admin, admin_password}, output)) {
        *error = "mosquitto_ctrl dynsec init failed";
        return false;
    }
    if (!broker.start("allow_anonymous false\nplugin " + library + "\nplugin_opt_config_file " + config + "\n", error)) {
        return false;
    }
    std::vector<std::vector<std::string>> commands{
        {"createRole", "bench_publisher"},
        {"addRoleACL", "bench_publisher", "publishClientSend", publish_topic, "allow"},
        {"createRole", "bench_subscriber"},
        {"addRoleACL", "bench_subscriber", "subscribePattern", subscription, "allow"},
        {"createClient", publisher.username, "-p", publisher.password},
        {"addClientRole", publisher.username, "bench_publisher"},
        {"createClient", login_account.username, "-p", login_account.password},
    };
    for (const mqtt_account& account : subscriber_accounts()) {
        commands.push_back({"createClient", account.username, "-p", account.password});
        commands.push_back({"addClientRole", account.username, "bench_subscriber"});
    }
    for (const auto& command : commands) {
        std::vector<std::string> argv{"/usr/bin/mosquitto_ctrl", "-h", "127.0.0.1", "-p", std::to_string(broker.port()),
                                      "-u", admin, "-P", admin_password, "dynsec"};
        argv.insert(argv.end(), command.begin(), command.end());
        if (!bx_bench::run_program(argv, output)) {
            *error = "mosquitto_ctrl dynsec " + command[0] + " failed";
            return false;
        }
    }
    return true;
}

// The auth service answers every login: subscribers see every device's
// responses (feature "*"), the publisher is device T1.
void answer_logins(bx_test::auth_fixture& service) {
    service.on_request([](const bx_test::auth_request& request) {
        if (request.path != "/internal/auth") return bx_test::http_reply(404);
        if (request.body.find("\"username\":\"bench_sub") != std::string::npos) {
            return bx_test::http_reply(200, "{\"features\":\"*\",\"topic_id\":\"S1\"}");
        }
        return bx_test::http_reply(200, "{\"features\":\"device\",\"topic_id\":\"T1\"}");
    });
}

bool start_plugin_broker(bench_broker& broker, int auth_port, std::string* error) {
    const std::string snapshot = broker.folder() + "/snapshot.txt";
    std::ofstream file(snapshot);
    for (const mqtt_account& account : all_accounts()) {
        file << "F " << account.username << " logs.public.* states.*\n";
        file << "K " << account.username << " 00000000000000000000000000000001\n";
    }
    file << "TS 1700000000\n";
    file.close();
    return broker.start(std::string("allow_anonymous false\nauth_plugin ") + BX_PLUGIN_PATH +
                            "\nauth_opt_auth_host 127.0.0.1\nauth_opt_auth_port " + std::to_string(auth_port) +
                            "\nauth_opt_server_id " + server_id + "\nauth_opt_snapshot_path " + snapshot + "\n",
                        error);
}

double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    size_t middle = values.size() / 2;
    return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = std::clamp(argc > 1 ? std::atoi(argv[1]) : 3, 1, 20);
    const double seconds = std::clamp(argc > 2 ? std::atof(argv[2]) : 2.0, 0.2, 10.0);
    mosquitto_lib_init();

    bx_test::auth_fixture service;
    answer_logins(service);
    if (!service.start()) {
        std::fprintf(stderr, "cannot start the auth service\n");
        return 1;
    }

    setup setups[] = {setup("(a) no authentication"), setup("(b) password_file + acl_file"),
                      setup("(c) dynamic security plugin"), setup("(d) our plugin + auth service")};
    std::string error;
    setups[0].ok = start_open_broker(*setups[0].broker, &error);
    if (!setups[0].ok) std::fprintf(stderr, "%s: %s\n", setups[0].name.c_str(), error.c_str());
    setups[1].ok = start_file_broker(*setups[1].broker, &error);
    if (!setups[1].ok) std::fprintf(stderr, "%s: %s\n", setups[1].name.c_str(), error.c_str());
    setups[2].ok = start_dynamic_security_broker(*setups[2].broker, &error);
    if (!setups[2].ok) std::fprintf(stderr, "%s: %s\n", setups[2].name.c_str(), error.c_str());
    setups[3].ok = start_plugin_broker(*setups[3].broker, service.port(), &error);
    if (!setups[3].ok) std::fprintf(stderr, "%s: %s\n", setups[3].name.c_str(), error.c_str());

    bx_bench::delivery_workload workload;
    workload.publish_topic = publish_topic;
    workload.subscription = subscription;
    workload.publisher = publisher;
    workload.subscribers = subscriber_accounts();
    workload.seconds = seconds;
    std::printf("workload: 1 publisher, %d subscribers, QoS 0, %d-byte payload, window %d; %d rounds of %.1f s\n",
                subscriber_count, workload.payload_bytes, workload.window, rounds, seconds);

    // Each round starts with the next setup, so no setup always runs first.
    constexpr int setup_count = sizeof setups / sizeof setups[0];
    for (int round = 0; round < rounds; ++round) {
        for (int turn = 0; turn < setup_count; ++turn) {
            setup& s = setups[(round + turn) % setup_count];
            if (!s.ok) continue;
            bx_bench::delivery_result delivery = bx_bench::measure_delivery(s.broker->port(), workload);
            if (!delivery.error.empty()) std::fprintf(stderr, "%s: %s\n", s.name.c_str(), delivery.error.c_str());
            if (delivery.ok) s.delivered_per_second.push_back(delivery.delivered_per_second);
            bx_bench::login_result logins = bx_bench::measure_logins(s.broker->port(), login_account, seconds / 2, 20000);
            if (!logins.error.empty()) std::fprintf(stderr, "%s logins: %s\n", s.name.c_str(), logins.error.c_str());
            if (logins.ok) s.logins_per_second.push_back(logins.logins_per_second);
            std::printf("round %d %-32s %10.0f messages/s %8.0f logins/s\n", round + 1, s.name.c_str(),
                        delivery.delivered_per_second, logins.logins_per_second);
            std::fflush(stdout);
        }
    }
    for (setup& s : setups) s.broker->stop();
    service.stop();
    mosquitto_lib_cleanup();

    std::printf("\nmedian of %d rounds:\n", rounds);
    for (const setup& s : setups) {
        std::printf("%-32s %10.0f messages/s %8.0f logins/s\n", s.name.c_str(), median(s.delivered_per_second),
                    median(s.logins_per_second));
    }
    const double open = median(setups[0].delivered_per_second);
    const double files = median(setups[1].delivered_per_second);
    const double dynamic = median(setups[2].delivered_per_second);
    const double ours = median(setups[3].delivered_per_second);
    if (open > 0 && ours > 0) std::printf("(d)/(a) messages: %.2f (target >= 0.90)\n", ours / open);
    if (files > 0 && ours > 0) std::printf("(d)/(b) messages: %.2f (target >= 1.00)\n", ours / files);
    if (dynamic > 0 && ours > 0) std::printf("(d)/(c) messages: %.2f\n", ours / dynamic);
    const double open_logins = median(setups[0].logins_per_second);
    const double file_logins = median(setups[1].logins_per_second);
    const double our_logins = median(setups[3].logins_per_second);
    if (open_logins > 0 && our_logins > 0) std::printf("(d)/(a) logins: %.2f\n", our_logins / open_logins);
    if (file_logins > 0 && our_logins > 0) std::printf("(d)/(b) logins: %.2f\n", our_logins / file_logins);
    return 0;
}
