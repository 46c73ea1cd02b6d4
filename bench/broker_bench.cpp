// Messages delivered per second and logins per second through the real
// broker over loopback, for one workload under four setups: no
// authentication, the broker's own password and ACL files, the broker's
// dynamic security plugin, and our plugin with a loopback auth service.
// All four brokers run at once; the rounds visit them in turn, each round
// starting with the next, so that the machine's load falls on each alike;
// the median round is reported.
// With --callgrind each broker runs in turn under valgrind's callgrind tool
// and the figures are instructions executed by the broker process per
// delivered message and per login, which the machine's load does not move.
// --callgrind-2.1 does the same with mosquitto 2.1.2 built from the vendored
// source by scripts/build-brokers (linux and dynsec) under
// $BX_BROKERS_BUILD (default build/brokers): no authentication, its dynamic
// security plugin, and our two modules, mosquitto_bx_auth and
// mosquitto_bx_auth_v5.
// With --pause the broker with our plugin serves a steady stream while its
// snapshot file, of many lines, is replaced twice: the longest gap between
// two deliveries is the pause a reload causes. It runs the version 4 module
// in Debian's broker, then the version 5 module in a mosquitto 2.1 build
// (the path given, else $BX_BROKERS_BUILD/linux/src/mosquitto, else
// build/brokers/linux/src/mosquitto; skipped when there is none), and
// prints each load's line from the plugin's log: its time over all its
// steps and its longest step.
// Usage: bx_broker_bench [rounds] [seconds per delivery run]
//        bx_broker_bench --callgrind [messages] [logins]
//        bx_broker_bench --callgrind-2.1 [messages] [logins]
//        bx_broker_bench --pause [snapshot lines] [mosquitto 2.1 executable]
#include <mosquitto.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include "bench_broker.h"
#include "mqtt_load.h"
#include "snapshot_generator.h"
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

using wrapper_argv = std::vector<std::string>;

bool start_open_broker(bench_broker& broker, std::string* error, const wrapper_argv& wrapper) {
    return broker.start("allow_anonymous true\n", error, wrapper);
}

bool start_file_broker(bench_broker& broker, std::string* error, const wrapper_argv& wrapper) {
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
                        error, wrapper);
}

std::string dynamic_security_library() {
    for (const char* path : {"/usr/lib/x86_64-linux-gnu/mosquitto_dynamic_security.so",
                             "/usr/lib/mosquitto_dynamic_security.so", "/usr/lib/aarch64-linux-gnu/mosquitto_dynamic_security.so"}) {
        if (std::filesystem::exists(path)) return path;
    }
    return {};
}

// The dynamic security plugin at `library` (Debian's when empty), set up
// with Debian's mosquitto_ctrl: the file it writes at init and the control
// topics it speaks are those of 2.1.2's plugin too.
bool start_dynamic_security_broker(bench_broker& broker, std::string* error, const wrapper_argv& wrapper,
                                   std::string library = {}) {
    if (library.empty()) library = dynamic_security_library();
    if (library.empty() || !std::filesystem::exists(library)) {
        *error = "the dynamic security plugin is not installed" + (library.empty() ? "" : " (" + library + ")");
        return false;
    }
    const std::string config = broker.folder() + "/dynamic-security.json";
    const std::string output = broker.folder() + "/ctrl.out";
    const std::string admin = "bench_admin", admin_password = "admin-pass";
    if (!bx_bench::run_program({"/usr/bin/mosquitto_ctrl", "dynsec", "init", config, admin, admin_password}, output)) {
        *error = "mosquitto_ctrl dynsec init failed";
        return false;
    }
    if (!broker.start("allow_anonymous false\nplugin " + library + "\nplugin_opt_config_file " + config + "\n", error,
                      wrapper)) {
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

// The snapshot of the benchmark's accounts, written to `path`; with
// `generated_lines` the generated file of that many lines comes first.
bool write_plugin_snapshot(const std::string& path, long generated_lines) {
    if (generated_lines > 0 && bx_bench::write_generated_snapshot(path.c_str(), generated_lines) == 0) return false;
    std::ofstream file(path, generated_lines > 0 ? std::ios::app : std::ios::trunc);
    for (const mqtt_account& account : all_accounts()) {
        file << "F " << account.username << " logs.public.* states.*\n";
        file << "K " << account.username << " 00000000000000000000000000000001\n";
    }
    file << "TS 1700000000\n";
    file.close();
    return static_cast<bool>(file);
}

// Our plugin at `plugin`, loaded by `keyword` (auth_plugin, whose options
// are auth_opt_*, or plugin, whose options are plugin_opt_*); `extra` more
// configuration lines.
bool start_plugin_broker(bench_broker& broker, int auth_port, std::string* error, const wrapper_argv& wrapper,
                         long generated_lines = 0, const std::string& plugin = BX_PLUGIN_PATH,
                         const std::string& keyword = "auth_plugin", const std::string& extra = "") {
    const std::string snapshot = broker.folder() + "/snapshot.txt";
    if (!write_plugin_snapshot(snapshot, generated_lines)) {
        *error = "cannot write the snapshot";
        return false;
    }
    const std::string option = keyword == "plugin" ? "plugin_opt_" : "auth_opt_";
    return broker.start("allow_anonymous false\n" + keyword + " " + plugin + "\n" + option + "auth_host 127.0.0.1\n" +
                            option + "auth_port " + std::to_string(auth_port) + "\n" + option + "server_id " +
                            server_id + "\n" + option + "snapshot_path " + snapshot + "\n" + extra,
                        error, wrapper);
}

double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    size_t middle = values.size() / 2;
    return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

const char* const setup_names[] = {"(a) no authentication", "(b) password_file + acl_file",
                                   "(c) dynamic security plugin", "(d) our plugin + auth service"};

bool start_setup(int which, bench_broker& broker, int auth_port, std::string* error, const wrapper_argv& wrapper) {
    switch (which) {
        case 0: return start_open_broker(broker, error, wrapper);
        case 1: return start_file_broker(broker, error, wrapper);
        case 2: return start_dynamic_security_broker(broker, error, wrapper);
        default: return start_plugin_broker(broker, auth_port, error, wrapper);
    }
}

bx_bench::delivery_workload standard_workload() {
    bx_bench::delivery_workload workload;
    workload.publish_topic = publish_topic;
    workload.subscription = subscription;
    workload.publisher = publisher;
    workload.subscribers = subscriber_accounts();
    return workload;
}

// The instruction count of a callgrind dump (its "summary:" line), or -1.
long long dump_instructions(const std::string& path) {
    std::ifstream dump(path);
    std::string line;
    while (std::getline(dump, line)) {
        if (line.rfind("summary:", 0) == 0) return std::atoll(line.c_str() + 8);
    }
    return -1;
}

// The functions of `object` in a callgrind dump with their own
// instructions, most first, as callgrind_annotate lists them.
// With `inclusive` each function counts the instructions of what it calls.
std::vector<std::pair<long long, std::string>> object_functions(const std::string& dump, const std::string& object,
                                                                const std::string& folder, bool inclusive = false) {
    std::vector<std::pair<long long, std::string>> functions;
    const std::string listing = folder + "/annotate.txt";
    if (!bx_bench::run_program({"/usr/bin/callgrind_annotate", inclusive ? "--inclusive=yes" : "--inclusive=no",
                                "--threshold=100", dump},
                               listing)) {
        return functions;
    }
    std::ifstream in(listing);
    std::string line;
    while (std::getline(in, line)) {
        if (line.find(object) == std::string::npos) continue;
        std::string digits;
        size_t at = line.find_first_not_of(' ');
        for (; at < line.size() && (std::isdigit(static_cast<unsigned char>(line[at])) || line[at] == ','); ++at) {
            if (line[at] != ',') digits += line[at];
        }
        if (digits.empty()) continue;
        size_t name = line.find(':', at);
        size_t end = line.rfind(" [");
        std::string function = name == std::string::npos ? line : line.substr(name + 1, end - name - 1);
        functions.emplace_back(std::atoll(digits.c_str()), function);
    }
    return functions;
}

bool callgrind_command(long pid, const std::string& command, const std::string& folder) {
    return bx_bench::run_program({"/usr/bin/callgrind_control", command, std::to_string(pid)}, folder + "/control.out");
}

// One setup of a callgrind run: its name and how its broker starts.
struct callgrind_setup {
    std::string name;
    std::function<bool(bench_broker&, std::string*, const wrapper_argv&)> start;
};

// Each setup in turn under callgrind, with `executable` as the broker (empty:
// Debian's); the first setup is the one the others are compared with.
// `targets` is printed last.
int run_callgrind(const std::vector<callgrind_setup>& setups, const std::string& executable, long messages,
                  long logins, const char* targets) {
    std::printf("callgrind: %ld messages to 4 subscribers (%ld deliveries) and %ld logins per setup\n", messages,
                messages * subscriber_count, logins);
    std::vector<double> per_message(setups.size()), per_login(setups.size());
    for (size_t which = 0; which < setups.size(); ++which) {
        const std::string& name = setups[which].name;
        bench_broker broker;
        if (!executable.empty()) broker.use_executable(executable);
        const std::string out = broker.folder() + "/callgrind.out";
        std::string error;
        if (!setups[which].start(broker, &error,
                                 {"/usr/bin/valgrind", "--tool=callgrind", "--callgrind-out-file=" + out})) {
            std::fprintf(stderr, "%s: %s\n", name.c_str(), error.c_str());
            continue;
        }
        bx_bench::delivery_workload workload = standard_workload();
        workload.messages = messages;
        workload.stall_seconds = 120;
        bool counted = true;
        workload.before_measure = [&] { counted = callgrind_command(broker.pid(), "--zero", broker.folder()) && counted; };
        workload.after_measure = [&] {
            counted = callgrind_command(broker.pid(), "--dump=delivery", broker.folder()) && counted;
        };
        bx_bench::delivery_result delivery = bx_bench::measure_delivery(broker.port(), workload);
        counted = callgrind_command(broker.pid(), "--zero", broker.folder()) && counted;
        bx_bench::login_result login = bx_bench::measure_logins(broker.port(), login_account, 600, logins);
        counted = callgrind_command(broker.pid(), "--dump=logins", broker.folder()) && counted;
        broker.stop();
        if (!delivery.ok || !login.ok || !counted) {
            std::fprintf(stderr, "%s: %s %s%s\n", name.c_str(), delivery.error.c_str(), login.error.c_str(),
                         counted ? "" : " (callgrind_control failed)");
            continue;
        }
        const long long delivery_instructions = dump_instructions(out + ".1");
        const long long login_instructions = dump_instructions(out + ".2");
        per_message[which] = static_cast<double>(delivery_instructions) / static_cast<double>(delivery.delivered);
        per_login[which] = static_cast<double>(login_instructions) / static_cast<double>(login.logins);
        std::printf("%-32s %10.0f instructions/delivered message %10.0f instructions/login\n", name.c_str(),
                    per_message[which], per_login[which]);
        // The first object found: the version 5 module's name holds the
        // version 4 module's.
        for (const char* object : {"mosquitto_bx_auth_v5", "mosquitto_bx_auth", "mosquitto_dynamic_security"}) {
            auto functions = object_functions(out + ".1", object, broker.folder());
            if (functions.empty()) continue;
            long long sum = 0;
            for (const auto& f : functions) sum += f.first;
            std::printf("  in %s: %.0f instructions/delivered message; most:\n", object,
                        static_cast<double>(sum) / static_cast<double>(delivery.delivered));
            for (size_t i = 0; i < functions.size() && i < 12; ++i) {
                std::printf("    %8.0f  %s\n",
                            static_cast<double>(functions[i].first) / static_cast<double>(delivery.delivered),
                            functions[i].second.c_str());
            }
            break;
        }
        // What the broker's calls into our plugin cost with everything they
        // call (the C library's functions included).
        for (const auto& f : object_functions(out + ".1", "mosquitto_bx_auth", broker.folder(), true)) {
            for (const char* entry : {"mosquitto_auth_acl_check", "on_acl_check"}) {
                if (f.second.find(entry) == std::string::npos) continue;
                std::printf("  %s with what it calls: %.0f instructions/delivered message\n", entry,
                            static_cast<double>(f.first) / static_cast<double>(delivery.delivered));
            }
        }
        std::fflush(stdout);
    }
    if (per_message[0] > 0) {
        for (size_t which = 1; which < setups.size(); ++which) {
            if (per_message[which] > 0) {
                std::printf("%s / (a): %.3f per message, %.2f per login\n", setups[which].name.c_str(),
                            per_message[which] / per_message[0], per_login[which] / per_login[0]);
            }
        }
        std::printf("target: %s\n", targets);
    }
    return 0;
}

// Debian's mosquitto (2.0) with the four setups of the throughput run.
int run_callgrind_debian(long messages, long logins, bx_test::auth_fixture& service) {
    std::vector<callgrind_setup> setups;
    for (int which = 0; which < 4; ++which) {
        setups.push_back({setup_names[which], [which, &service](bench_broker& broker, std::string* error,
                                                                const wrapper_argv& wrapper) {
                              return start_setup(which, broker, service.port(), error, wrapper);
                          }});
    }
    return run_callgrind(setups, {}, messages, logins, "(d) <= (c) per message");
}

// mosquitto 2.1.2 from scripts/build-brokers: no authentication, its own
// dynamic security plugin, and our version 4 and version 5 modules, both
// loaded by the plugin keyword.
int run_callgrind_2_1(long messages, long logins, bx_test::auth_fixture& service) {
    const char* build = std::getenv("BX_BROKERS_BUILD");
    const std::string brokers = build != nullptr && *build != '\0' ? build : BX_BROKERS_BUILD_DEFAULT;
    const std::string executable = brokers + "/linux/src/mosquitto";
    const std::string dynamic_security = brokers + "/dynsec/plugins/dynamic-security/mosquitto_dynamic_security.so";
    if (!std::filesystem::exists(executable)) {
        std::fprintf(stderr, "%s missing (scripts/build-brokers linux dynsec)\n", executable.c_str());
        return 1;
    }
    std::printf("broker: %s\n", executable.c_str());
    const int port = service.port();
    std::vector<callgrind_setup> setups{
        {"(a) no authentication",
         [](bench_broker& broker, std::string* error, const wrapper_argv& wrapper) {
             return start_open_broker(broker, error, wrapper);
         }},
        {"(c) dynamic security plugin",
         [&](bench_broker& broker, std::string* error, const wrapper_argv& wrapper) {
             return start_dynamic_security_broker(broker, error, wrapper, dynamic_security);
         }},
        {"(d) mosquitto_bx_auth",
         [port](bench_broker& broker, std::string* error, const wrapper_argv& wrapper) {
             return start_plugin_broker(broker, port, error, wrapper, 0, BX_PLUGIN_PATH, "plugin");
         }},
    };
#if defined(BX_PLUGIN_V5_PATH)
    setups.push_back({"(d) mosquitto_bx_auth_v5",
                      [port](bench_broker& broker, std::string* error, const wrapper_argv& wrapper) {
                          return start_plugin_broker(broker, port, error, wrapper, 0, BX_PLUGIN_V5_PATH, "plugin");
                      }});
#else
    std::fprintf(stderr, "(d) mosquitto_bx_auth_v5: not built (no broker 2.1 headers)\n");
#endif
    return run_callgrind(setups, executable, messages, logins,
                         "(d) mosquitto_bx_auth_v5 / (a) <= 1.10 and below (c) per message");
}

double fgets_milliseconds(const std::string& path) {
    const auto start = std::chrono::steady_clock::now();
    std::FILE* in = std::fopen(path.c_str(), "r");
    if (in == nullptr) return 0;
    char buffer[4096];
    while (std::fgets(buffer, sizeof buffer, in) != nullptr) {
    }
    std::fclose(in);
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// A steady stream of one message a millisecond to one subscriber for 11 s;
// 3 s and 7 s in, the snapshot is replaced by a copy with a new
// modification time, written before the stream and renamed over it. The plugin looks at the file at most every 2 s, so
// each reload falls inside the stream. The broker has loaded the file twice
// before (at start-up and at the first check), so the first replacement is
// its first reload that compares key lists and the second one a reload as
// every later one is. The plugin logs every load (its time over all its
// steps, and its longest step), which the run prints.
int run_pause_once(long lines, bx_test::auth_fixture& service, const std::string& executable, bool v5) {
    bench_broker broker;
    if (!executable.empty()) broker.use_executable(executable);
    std::string error;
    const std::string log_option = v5 ? "plugin_opt_log all\n" : "auth_opt_log all\n";
#if defined(BX_PLUGIN_V5_PATH)
    const std::string plugin = v5 ? BX_PLUGIN_V5_PATH : BX_PLUGIN_PATH;
#else
    const std::string plugin = BX_PLUGIN_PATH;
#endif
    if (!start_plugin_broker(broker, service.port(), &error, {}, lines, plugin, v5 ? "plugin" : "auth_plugin",
                             log_option + "log_type information\n")) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    const std::string snapshot = broker.folder() + "/snapshot.txt";
    double best_fgets = 1e18;
    for (int i = 0; i < 3; ++i) best_fgets = std::min(best_fgets, fgets_milliseconds(snapshot));
    // The copies are written before the stream starts: the replacement
    // runs on the publishing thread, and copying tens of MB there would
    // stop the stream for as long as the copy takes, a gap of the
    // benchmark's own. At each replacement one copy is only renamed over
    // the file.
    const std::string copies[2] = {broker.folder() + "/snapshot.next1", broker.folder() + "/snapshot.next2"};
    for (int i = 0; i < 2; ++i) {
        std::filesystem::copy_file(snapshot, copies[i], std::filesystem::copy_options::overwrite_existing);
        std::filesystem::last_write_time(copies[i], std::filesystem::file_time_type::clock::now() +
                                                        std::chrono::seconds(6 + i));
    }
    // A rename on the publishing thread must not stop the stream. A rename
    // over a file flushes the renamed file's unwritten blocks first (ext4
    // does, so a replacement survives a crash), and one that drops a file's
    // last name and last open handle frees its cached pages in the rename
    // itself: 17 to 26 ms for 62.8 MB here, a gap of the benchmark's own.
    // So the copies are written out now, and the files the renames replace
    // are held open until the stream ends.
    ::sync();
    std::FILE* held[2] = {std::fopen(snapshot.c_str(), "rb"), std::fopen(copies[0].c_str(), "rb")};
    int replaced = 0;
    double rename_ms[2] = {0, 0};
    const auto replace = [&] {
        const auto start = std::chrono::steady_clock::now();
        std::filesystem::rename(copies[replaced % 2], snapshot);
        rename_ms[replaced % 2] =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        ++replaced;
    };
    bx_bench::stream_result stream =
        bx_bench::measure_stream_gaps(broker.port(), standard_workload(), 1.0, 11.0, {3.0, 7.0}, replace);
    broker.stop();
    for (std::FILE* file : held) {
        if (file != nullptr) std::fclose(file);
    }
    if (!stream.ok || stream.longest_gap_ms.size() != 3) {
        std::fprintf(stderr, "stream: %s\n", stream.error.c_str());
        return 1;
    }
    std::printf("%s in %s\n", v5 ? "mosquitto_bx_auth_v5" : "mosquitto_bx_auth",
                executable.empty() ? "Debian's mosquitto" : executable.c_str());
    std::printf("snapshot of %ld generated lines (and the benchmark's accounts), one message a millisecond; "
                "%ld messages received\n", lines, stream.received);
    std::printf("  longest gap between deliveries, before any replacement: %.1f ms\n", stream.longest_gap_ms[0]);
    std::printf("  longest gap after the first replacement (3 s in):      %.1f ms\n", stream.longest_gap_ms[1]);
    std::printf("  longest gap after the second replacement (7 s in):     %.1f ms\n", stream.longest_gap_ms[2]);
    std::printf("  bare fgets loop over the file:                         %.1f ms (best of 3)\n", best_fgets);
    std::printf("  the two renames on the publishing thread:              %.2f ms, %.2f ms\n", rename_ms[0],
                rename_ms[1]);
    std::ifstream log(broker.folder() + "/broker.log");
    std::string line;
    while (std::getline(log, line)) {
        const size_t at = line.find(" loaded: ");
        if (at == std::string::npos) continue;
        const size_t figures = line.find("; ", line.find("changed key"));
        std::printf("  load:%s\n", figures == std::string::npos ? line.c_str() : line.substr(figures + 1).c_str());
    }
    return 0;
}

std::string v5_broker(int argc, char** argv) {
    if (argc > 3) return argv[3];
    const char* build = std::getenv("BX_BROKERS_BUILD");
    return std::string(build != nullptr && build[0] != '\0' ? build : "build/brokers") + "/linux/src/mosquitto";
}

int run_pause(long lines, bx_test::auth_fixture& service, const std::string& v5_executable) {
    int status = run_pause_once(lines, service, "", false);
#if defined(BX_PLUGIN_V5_PATH)
    if (std::filesystem::exists(v5_executable)) {
        status |= run_pause_once(lines, service, v5_executable, true);
    } else {
        std::printf("no mosquitto 2.1 at %s: the version 5 module was not run\n", v5_executable.c_str());
    }
#else
    std::printf("the version 5 module is not built (%s unused)\n", v5_executable.c_str());
#endif
    return status;
}

// The four brokers at once, visited in turn by the rounds.
int run_throughput(int rounds, double seconds, bx_test::auth_fixture& service) {
    setup setups[] = {setup(setup_names[0]), setup(setup_names[1]), setup(setup_names[2]), setup(setup_names[3])};
    std::string error;
    for (int i = 0; i < 4; ++i) {
        setups[i].ok = start_setup(i, *setups[i].broker, service.port(), &error, {});
        if (!setups[i].ok) std::fprintf(stderr, "%s: %s\n", setups[i].name.c_str(), error.c_str());
    }

    bx_bench::delivery_workload workload = standard_workload();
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

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    mosquitto_lib_init();
    bx_test::auth_fixture service;
    answer_logins(service);
    if (!service.start()) {
        std::fprintf(stderr, "cannot start the auth service\n");
        return 1;
    }
    int status = 0;
    if (mode == "--pause") {
        status = run_pause(argc > 2 ? std::max(1000L, std::atol(argv[2])) : 1000000, service, v5_broker(argc, argv));
    } else if (mode == "--callgrind" || mode == "--callgrind-2.1") {
        const long messages = argc > 2 ? std::max(100L, std::atol(argv[2])) : 20000;
        const long logins = argc > 3 ? std::max(10L, std::atol(argv[3])) : 200;
        status = mode == "--callgrind" ? run_callgrind_debian(messages, logins, service)
                                       : run_callgrind_2_1(messages, logins, service);
    } else {
        status = run_throughput(std::clamp(argc > 1 ? std::atoi(argv[1]) : 3, 1, 20),
                                std::clamp(argc > 2 ? std::atof(argv[2]) : 2.0, 0.2, 10.0), service);
    }
    service.stop();
    mosquitto_lib_cleanup();
    return status;
}
