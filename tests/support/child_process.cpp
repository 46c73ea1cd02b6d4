// The test helper process; see the header.
#if !defined(_WIN32)

#include "support/child_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <thread>

namespace bx_test {

constexpr auto stop_grace = std::chrono::seconds(10);

bool child_process::start(const std::vector<std::string>& argv, const std::string& output_path,
                          const std::string& input_path) {
    const std::string input = input_path.empty() ? std::string("/dev/null") : input_path;
    // Ends and reaps any program this object started earlier, so its pid is not overwritten and
    // lost.
    stop();
    if (argv.empty()) return false;
    // The argument pointers are built before fork, so the child only has to call exec and does not
    // allocate.
    std::vector<char*> args;
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);

    const pid_t parent = getpid();
    pid_t child = fork();
    if (child < 0) return false;
    if (child == 0) {
        // Only async-signal-safe calls until exec.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        // Covers a parent that died before prctl took effect: the child would then already be
        // reparented, and the death signal would never arrive.
        if (getppid() != parent) _exit(127);
        int in = open(input.c_str(), O_RDONLY);
        if (in >= 0) dup2(in, STDIN_FILENO);
        // Both stdout and stderr share one descriptor, so their output is interleaved in write
        // order in one file.
        int out = open(output_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (out >= 0) {
            dup2(out, STDOUT_FILENO);
            dup2(out, STDERR_FILENO);
        }
        // execv does no PATH search, so argv[0] must be a path; find_executable resolves bare
        // names.
        execv(args[0], args.data());
        // Reached only when exec failed; _exit skips the parent's atexit handlers and does not
        // flush stdio buffers copied from the parent.
        _exit(127);
    }
    pid_ = child;
    status_ = -1;
    return true;
}

bool child_process::has_exited() {
    if (pid_ <= 0) return true;
    // WNOHANG returns 0 while the child runs; only a return equal to pid_ means it was reaped and
    // status_ filled. Clearing pid_ then makes later calls return true while keeping status_.
    if (waitpid(pid_, &status_, WNOHANG) != pid_) return false;
    pid_ = -1;
    return true;
}

int child_process::stop() {
    if (pid_ <= 0) return -1;
    kill(pid_, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + stop_grace;
    while (std::chrono::steady_clock::now() < deadline) {
        if (has_exited()) return status_;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Reached only after the whole stop_grace of ten seconds without the program ending.
    kill(pid_, SIGKILL);
    waitpid(pid_, &status_, 0);
    pid_ = -1;
    return status_;
}

int run_to_end(const std::vector<std::string>& argv, const std::string& output_path, std::chrono::seconds limit,
               const std::string& input_path) {
    child_process program;
    if (!program.start(argv, output_path, input_path)) return -1;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (program.has_exited()) {
            const int status = program.exit_status();
            // Example: exit(3) gives 3, while death by SIGKILL gives -1.
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    program.stop();
    return -1;
}

std::string find_executable(const std::string& name, const std::string& fallback) {
    const char* path = std::getenv("PATH");
    std::istringstream folders(path != nullptr ? path : "");
    std::string folder;
    while (std::getline(folders, folder, ':')) {
        std::string candidate = folder + "/" + name;
        // Skipping empty entries keeps "/usr/bin::/bin" from testing "/name" at the root.
        if (!folder.empty() && access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return fallback;
}

bool loopback_port_accepts(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return ok;
}

}  // namespace bx_test

#endif
