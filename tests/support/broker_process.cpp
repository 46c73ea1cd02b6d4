// The test broker process; see the header.
#if !defined(_WIN32)

#include "support/broker_process.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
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
constexpr int port_attempts = 4;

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

    for (int attempt = 0; attempt < port_attempts; ++attempt) {
        port_ = free_loopback_port();
        if (port_ == 0) {
            *error = "no free loopback port";
            return false;
        }
        std::ofstream(conf_path, std::ios::trunc) << config_text(settings, port_, folder_);
        std::filesystem::remove(folder_ + "/broker.log");
        if (!process_.start({broker_executable(), "-c", conf_path}, folder_ + "/broker.out")) {
            *error = "cannot start " + broker_executable();
            return false;
        }
        if (wait_until_listening(error)) return true;
        std::string text = log();
        stop();
        // Another program may have taken the port meanwhile: try another.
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
        if (process_.has_exited()) {
            *error = "the broker exited during start-up";
            return false;
        }
        if (loopback_port_accepts(port_)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    *error = "the broker did not listen in time";
    return false;
}

int broker_process::stop() { return process_.stop(); }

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
