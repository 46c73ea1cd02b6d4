// The test broker process; see the header.
#if !defined(_WIN32)

#include "support/broker_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace bx_test {
namespace {

constexpr auto start_limit = std::chrono::seconds(15);
constexpr auto stop_grace = std::chrono::seconds(10);
constexpr int port_attempts = 4;

sockaddr_in loopback_address(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

bool accepts_connections(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return false;
    sockaddr_in address = loopback_address(port);
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return ok;
}

std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string make_temp_folder() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/bx_broker_XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) return {};
    return pattern;
}

std::string config_text(const broker_settings& settings, int port, const std::string& folder) {
    std::ostringstream conf;
    conf << "per_listener_settings false\n";
    conf << "listener " << port << " 127.0.0.1\n";
    conf << "allow_anonymous " << (settings.allow_anonymous ? "true" : "false") << "\n";
    conf << "persistence false\n";
    conf << "log_dest file " << folder << "/broker.log\n";
    conf << "log_type all\n";
    conf << "connection_messages true\n";
    // As root the broker would otherwise switch to the mosquitto user before
    // loading the plugin, and could not read a build folder or temp files.
    if (geteuid() == 0) conf << "user root\n";
    if (!settings.plugin_path.empty()) {
        conf << "auth_plugin " << settings.plugin_path << "\n";
        for (const auto& [key, value] : settings.plugin_options) {
            conf << "auth_opt_" << key << " " << value << "\n";
        }
    }
    return conf.str();
}

}  // namespace

int free_loopback_port() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return 0;
    sockaddr_in address = loopback_address(0);
    socklen_t length = sizeof address;
    int port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        port = ntohs(address.sin_port);
    }
    close(fd);
    return port;
}

std::string broker_executable() {
    const char* path = std::getenv("PATH");
    std::istringstream folders(path != nullptr ? path : "");
    std::string folder;
    while (std::getline(folders, folder, ':')) {
        std::string candidate = folder + "/mosquitto";
        if (!folder.empty() && access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return "/usr/sbin/mosquitto";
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
    return read_file(folder_ + "/broker.log") + read_file(folder_ + "/broker.out");
}

bool broker_process::prepare_folder(std::string* error) {
    if (folder_.empty()) folder_ = make_temp_folder();
    if (folder_.empty()) {
        *error = "cannot create a temporary folder";
        return false;
    }
    return true;
}

bool broker_process::start(const broker_settings& settings, std::string* error) {
    stop();
    if (!prepare_folder(error)) return false;
    const std::string executable = broker_executable();
    const std::string conf_path = folder_ + "/mosquitto.conf";
    const std::string out_path = folder_ + "/broker.out";

    for (int attempt = 0; attempt < port_attempts; ++attempt) {
        port_ = free_loopback_port();
        if (port_ == 0) {
            *error = "no free loopback port";
            return false;
        }
        std::ofstream(conf_path, std::ios::trunc) << config_text(settings, port_, folder_);
        std::filesystem::remove(folder_ + "/broker.log");

        const pid_t parent = getpid();
        pid_t child = fork();
        if (child < 0) {
            *error = "fork failed";
            return false;
        }
        if (child == 0) {
            // Only async-signal-safe calls until exec. The broker dies with
            // this process, so a crashed test cannot leave it running.
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            if (getppid() != parent) _exit(127);
            int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (out >= 0) {
                dup2(out, STDOUT_FILENO);
                dup2(out, STDERR_FILENO);
                close(out);
            }
            execl(executable.c_str(), executable.c_str(), "-c", conf_path.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        pid_ = child;
        if (wait_until_listening(error)) return true;
        std::string text = log();
        stop();
        if (text.find("in use") == std::string::npos) {
            *error += "\n--- broker log ---\n" + text;
            return false;
        }
    }
    *error = "no loopback port could be bound";
    return false;
}

bool broker_process::wait_until_listening(std::string* error) {
    const auto deadline = std::chrono::steady_clock::now() + start_limit;
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            *error = "the broker exited during start-up";
            return false;
        }
        if (accepts_connections(port_)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    *error = "the broker did not listen in time";
    return false;
}

int broker_process::stop() {
    if (pid_ <= 0) return -1;
    int status = -1;
    kill(pid_, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + stop_grace;
    while (std::chrono::steady_clock::now() < deadline) {
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return status;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return status;
}

}  // namespace bx_test

#endif
