// A broker for the broker benchmark: Debian's mosquitto (or another broker
// executable) on a free loopback
// port with the configuration lines a setup gives, quiet logging, and
// stopped by its process id when the object goes (also on failure).
#pragma once

#include <string>
#include <vector>

#include "support/child_process.h"

namespace bx_bench {

class bench_broker {
public:
    bench_broker();
    ~bench_broker();
    bench_broker(const bench_broker&) = delete;
    bench_broker& operator=(const bench_broker&) = delete;

    // A fresh temporary folder for the setup's files (removed with the object).
    const std::string& folder() const { return folder_; }
    // Starts the broker with `settings` (configuration lines) and waits up to
    // 15 s until it accepts connections. False with the reason and the
    // broker's output in *error; nothing is left running then. `wrapper`
    // runs the broker under another program (valgrind), which may make it
    // slow to start: the wait is then 60 s.
    bool start(const std::string& settings, std::string* error, const std::vector<std::string>& wrapper = {});
    // The broker executable the next start runs (Debian's when never set).
    void use_executable(const std::string& path) { executable_ = path; }
    void stop();
    int port() const { return port_; }
    // The broker's process id (the wrapper's, which runs the broker in it).
    long pid() const { return static_cast<long>(process_.pid()); }

private:
    bx_test::child_process process_;
    std::string folder_;
    int port_ = 0;
    std::string executable_;
};

// Runs a program to its end (at most 20 s, then it is killed) with its
// output in `output_path`. True when it exited with status 0.
bool run_program(const std::vector<std::string>& argv, const std::string& output_path);

}  // namespace bx_bench
