// A helper program run by a test (a broker, a development service): started
// with its output in a file, ended by its process id, and tied to the test
// process so that it cannot outlive a crashed test. POSIX only.
#pragma once

#if !defined(_WIN32)

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace bx_test {

class child_process {
public:
    child_process() = default;
    ~child_process() { stop(); }
    child_process(const child_process&) = delete;
    child_process& operator=(const child_process&) = delete;

    // Runs argv[0] (a path) with the arguments; stdout and stderr go to
    // output_path, stdin comes from input_path (empty: /dev/null). False
    // when it could not be started.
    bool start(const std::vector<std::string>& argv, const std::string& output_path,
               const std::string& input_path = "");
    // True once the program has ended (it is then reaped).
    bool has_exited();
    // SIGTERM, then SIGKILL after a grace period; reaps it. Returns the
    // status as waitpid gives it, or -1 when nothing ran.
    int stop();

    pid_t pid() const { return pid_; }
    // The exit status of a program that has_exited() found ended.
    int exit_status() const { return status_; }

private:
    pid_t pid_ = -1;
    int status_ = -1;
};

// Runs argv to its end, with its output in output_path and its input from
// input_path (empty: /dev/null); a program still running after `limit` is
// stopped. Returns its exit code, or -1 when it could not start, did not end
// in time or was ended by a signal.
int run_to_end(const std::vector<std::string>& argv, const std::string& output_path, std::chrono::seconds limit,
               const std::string& input_path = "");

// The first executable `name` on PATH, else `fallback`.
std::string find_executable(const std::string& name, const std::string& fallback);

// Whether a TCP connection to 127.0.0.1:port succeeds.
bool loopback_port_accepts(int port);

}  // namespace bx_test

#endif
