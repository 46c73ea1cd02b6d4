// The broker benchmark's broker process; see the header.
#include "bench_broker.h"

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/broker_process.h"

namespace bx_bench {

// An empty folder_ means creation failed: start then refuses, and the destructor removes nothing.
bench_broker::bench_broker() : folder_(bx_test::make_temp_folder("bx_bench_")) {}

// The broker is stopped before its folder is deleted. The error_code overload keeps remove_all
// from throwing out of the destructor.
bench_broker::~bench_broker() {
    stop();
    if (!folder_.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }
}

// Each start picks a new free port and overwrites mosquitto.conf. The setup's lines go after the
// fixed ones.
bool bench_broker::start(const std::string& settings, std::string* error, const std::vector<std::string>& wrapper) {
    if (folder_.empty()) {
        *error = "cannot create a temporary folder";
        return false;
    }
    port_ = bx_test::free_loopback_port();
    std::ostringstream conf;
    conf << "per_listener_settings false\n";
    conf << "listener " << port_ << " 127.0.0.1\n";
    conf << "persistence false\n";
    conf << "log_dest file " << folder_ << "/broker.log\n";
    conf << "log_type error\nlog_type warning\n";
    conf << "connection_messages false\n";
    // As root the broker would switch to the mosquitto user and could not
    // read the build folder or the temporary files.
    if (geteuid() == 0) conf << "user root\n";
    conf << settings;
    const std::string conf_path = folder_ + "/mosquitto.conf";
    // The temporary stream is flushed and closed at the end of the statement, before the broker
    // reads the file.
    std::ofstream(conf_path, std::ios::trunc) << conf.str();

    std::vector<std::string> argv = wrapper;
    // For example: valgrind options, then the broker executable, -c and folder_/mosquitto.conf.
    argv.insert(argv.end(), {executable_.empty() ? bx_test::broker_executable() : executable_, "-c", conf_path});
    if (!process_.start(argv, folder_ + "/broker.out")) {
        *error = "cannot start the broker";
        return false;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(wrapper.empty() ? 15 : 60);
    while (std::chrono::steady_clock::now() < deadline) {
        // A broker that has exited cannot start listening, so the wait ends at once and the log
        // and output explain why.
        if (process_.has_exited()) break;
        if (bx_test::loopback_port_accepts(port_)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    *error = "the broker did not start:\n" + bx_test::read_text_file(folder_ + "/broker.log") + bx_test::read_text_file(folder_ + "/broker.out");
    stop();
    return false;
}

void bench_broker::stop() { process_.stop(); }

// Polls every 10 ms. Only a normal exit with status 0 counts; a program still running after 20 s
// is stopped and reported as a failure.
bool run_program(const std::vector<std::string>& argv, const std::string& output_path) {
    bx_test::child_process program;
    if (!program.start(argv, output_path)) return false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        if (program.has_exited()) return WIFEXITED(program.exit_status()) && WEXITSTATUS(program.exit_status()) == 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    program.stop();
    return false;
}

}  // namespace bx_bench
