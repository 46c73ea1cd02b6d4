// The test broker process; see the header.
#if !defined(_WIN32)

#include "support/broker_process.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace bx_test {
namespace {

constexpr auto start_limit = std::chrono::seconds(15);
constexpr auto stop_limit = std::chrono::seconds(10);
constexpr int port_attempts = 4;

// The configuration keywords that name the plugin and prefix its options,
// as BX_PLUGIN_KEYWORD chooses them. False for a value that is neither.
bool plugin_keywords(std::string* plugin_keyword, std::string* option_prefix, std::string* error) {
    const char* chosen = std::getenv("BX_PLUGIN_KEYWORD");
    const std::string keyword = chosen != nullptr && *chosen != '\0' ? chosen : "auth_plugin";
    if (keyword == "auth_plugin") {
        *option_prefix = "auth_opt_";
    } else if (keyword == "plugin") {
        *option_prefix = "plugin_opt_";
    } else {
        *error = "BX_PLUGIN_KEYWORD is '" + keyword + "': auth_plugin or plugin";
        return false;
    }
    *plugin_keyword = keyword;
    return true;
}

std::string config_text(const broker_settings& settings, int port, const std::string& folder,
                        const std::string& plugin_keyword, const std::string& option_prefix) {
    std::ostringstream conf;
    for (const auto& line : settings.leading_lines) conf << line << "\n";
    conf << "listener " << port << " 127.0.0.1\n";
    conf << "allow_anonymous " << (settings.allow_anonymous ? "true" : "false") << "\n";
    conf << "persistence false\n";
    conf << "log_dest file " << folder << "/broker.log\n";
    conf << "log_type all\n";
    conf << "connection_messages true\n";
    // As root the broker would otherwise switch to the mosquitto user before
    // loading the plugin, and could not read a build folder or temp files.
    // (A Windows broker reads the line and has no user to switch to.)
    if (geteuid() == 0) conf << "user root\n";
    if (!settings.plugin_path.empty()) {
        conf << plugin_keyword << " " << settings.plugin_path << "\n";
        for (const auto& [key, value] : settings.plugin_options) {
            conf << option_prefix << key << " " << value << "\n";
        }
    }
    for (const auto& line : settings.extra_lines) conf << line << "\n";
    return conf.str();
}

}  // namespace

int free_loopback_port() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return 0;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        port = ntohs(address.sin_port);
    }
    close(fd);
    return port;
}

std::string broker_executable() { return find_executable("mosquitto", "/usr/sbin/mosquitto"); }

std::vector<std::string> broker_command() {
    const char* chosen = std::getenv("BX_BROKER");
    std::vector<std::string> words;
    std::istringstream command(chosen != nullptr ? chosen : "");
    for (std::string word; command >> word;) words.push_back(word);
    if (words.empty()) return {broker_executable()};
    if (words.front().find('/') == std::string::npos) words.front() = find_executable(words.front(), words.front());
    return words;
}

bool broker_runs_under_wine() {
    const std::string program = std::filesystem::path(broker_command().front()).filename().string();
    return program.rfind("wine", 0) == 0;
}

std::string plugin_under_test(const std::string& built) {
    const char* chosen = std::getenv("BX_PLUGIN");
    return chosen != nullptr && *chosen != '\0' ? chosen : built;
}

broker_process::broker_process() = default;

broker_process::~broker_process() {
    stop();
    if (!folder_.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }
}

std::string broker_process::log() const {
    if (folder_.empty()) return {};
    return read_text_file(folder_ + "/broker.log") + read_text_file(folder_ + "/broker.out");
}

bool broker_process::prepare_folder(std::string* error) {
    if (folder_.empty()) folder_ = make_temp_folder("bx_broker_");
    if (folder_.empty()) {
        *error = "cannot create a temporary folder";
        return false;
    }
    return true;
}

bool broker_process::start(const broker_settings& settings, std::string* error) {
    stop();
    if (!prepare_folder(error)) return false;
    const std::string conf_path = folder_ + "/mosquitto.conf";
    std::string plugin_keyword, option_prefix;
    if (!plugin_keywords(&plugin_keyword, &option_prefix, error)) return false;
    std::vector<std::string> argv = settings.command.empty() ? broker_command() : settings.command;
    argv.insert(argv.end(), {"-c", conf_path});

    for (int attempt = 0; attempt < port_attempts; ++attempt) {
        port_ = free_loopback_port();
        if (port_ == 0) {
            *error = "no free loopback port";
            return false;
        }
        std::ofstream(conf_path, std::ios::trunc)
            << config_text(settings, port_, folder_, plugin_keyword, option_prefix);
        std::filesystem::remove(folder_ + "/broker.log");
        if (!process_.start(argv, folder_ + "/broker.out")) {
            *error = "cannot start " + argv.front();
            return false;
        }
        const start_wait wait = wait_until_listening(error);
        if (wait == start_wait::listening) return true;
        std::string text = log();
        stop();
        // Another program may have taken the port meanwhile: try another.
        if (text.find("in use") != std::string::npos) continue;
        // The broker writes its first log line, flushed at once on Windows
        // too, before it loads any plugin. A Windows broker that ended
        // without a byte of output under Wine therefore never ran the plugin:
        // Wine failed to start the process (seen once, in a CI run).
        // Start it again, and say so.
        if (text.empty() && wait == start_wait::exited && broker_runs_under_wine() && attempt + 1 < port_attempts) {
            std::fprintf(stderr, "broker_process: %s before writing anything; starting it again\n", error->c_str());
            continue;
        }
        *error += "\n--- broker log ---\n" + text;
        return false;
    }
    *error = "no loopback port could be bound";
    return false;
}

broker_process::start_wait broker_process::wait_until_listening(std::string* error) {
    const auto deadline = std::chrono::steady_clock::now() + start_limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (process_.has_exited()) {
            const int status = process_.exit_status();
            *error = "the broker exited during start-up (" +
                     (WIFSIGNALED(status) ? "signal " + std::to_string(WTERMSIG(status))
                                          : "status " + std::to_string(WEXITSTATUS(status))) +
                     ")";
            return start_wait::exited;
        }
        if (loopback_port_accepts(port_)) return start_wait::listening;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    *error = "the broker did not listen in time";
    return start_wait::timed_out;
}

int broker_process::stop() {
    if (process_.pid() > 0 && broker_runs_under_wine()) {
        // Wine turns SIGINT into the console's Ctrl-C, which the broker
        // answers with its orderly shut-down (SIGTERM would end the Windows
        // process at once). It sees the Ctrl-C only when its network wait
        // ends, which an idle broker does every few seconds; a connection
        // ends the wait at once.
        kill(process_.pid(), SIGINT);
        const auto deadline = std::chrono::steady_clock::now() + stop_limit;
        while (std::chrono::steady_clock::now() < deadline) {
            if (process_.has_exited()) return process_.exit_status();
            loopback_port_accepts(port_);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    return process_.stop();
}

std::string make_temp_folder(const std::string& prefix) {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/" + prefix + "XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) return {};
    return pattern;
}

std::string read_text_file(const std::string& path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace bx_test

#endif
