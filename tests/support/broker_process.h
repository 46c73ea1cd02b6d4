// A real broker for a test: started on a free loopback port with a generated
// configuration that loads the plugin, and stopped by its process id when the
// object goes (also when the test fails). The environment chooses the broker
// and how its configuration names the plugin, so the same suites run against
// every broker the plugin is tested in:
//   BX_BROKER          the broker command: its executable, after a wrapper such
//                      as wine64 for a Windows broker (words separated by
//                      spaces); Debian's mosquitto when unset
//   BX_PLUGIN          the plugin library the suites load instead of the one
//                      this build made (the DLL, for a broker under Wine)
//   BX_PLUGIN_KEYWORD  auth_plugin (the default, options as auth_opt_*) or
//                      plugin (options as plugin_opt_*)
// POSIX only.
#pragma once

#if !defined(_WIN32)

#include <string>
#include <utility>
#include <vector>

#include "support/child_process.h"

namespace bx_test {

using option_list = std::vector<std::pair<std::string, std::string>>;

struct broker_settings {
    // The plugin library to load (tests pass plugin_under_test(BX_PLUGIN_PATH)); empty: none.
    std::string plugin_path;
    // auth_opt_<key> <value> (or plugin_opt_<key> <value>) lines, in order.
    option_list plugin_options;
    bool allow_anonymous = false;
    // Configuration lines written first, before the first listener (such
    // as per_listener_settings).
    std::vector<std::string> leading_lines;
    // More configuration lines, written after the plugin's.
    std::vector<std::string> extra_lines;
    // The broker command; empty: broker_command().
    std::vector<std::string> command;
};

class broker_process {
public:
    broker_process();
    ~broker_process();
    broker_process(const broker_process&) = delete;
    broker_process& operator=(const broker_process&) = delete;

    // Creates the temporary folder now, so files can be put there before start.
    bool prepare_folder(std::string* error);
    // Writes the configuration into a fresh temporary folder, starts the
    // broker and waits until it accepts connections. On failure returns false
    // with the reason and the broker's log in *error, and nothing is left running.
    bool start(const broker_settings& settings, std::string* error);
    // Asks the broker to shut down (SIGTERM; under Wine SIGINT), kills it
    // after a grace period, and reaps it. Returns the exit status as waitpid
    // reports it, or -1 when none ran.
    int stop();

    pid_t pid() const { return process_.pid(); }
    int port() const { return port_; }
    // The temporary folder (removed with its content by the destructor).
    const std::string& folder() const { return folder_; }
    // The broker's log so far, for failure messages.
    std::string log() const;

private:
    enum class start_wait { listening, exited, timed_out };
    start_wait wait_until_listening(std::string* error);

    child_process process_;
    int port_ = 0;
    std::string folder_;
};

// A loopback TCP port that nothing listens on at the moment of the call.
int free_loopback_port();

// Debian's broker executable: "mosquitto" on PATH, else /usr/sbin/mosquitto.
std::string broker_executable();

// The broker command of the tests: $BX_BROKER split at spaces (a first word
// without a slash looked up on PATH), else broker_executable().
std::vector<std::string> broker_command();

// Whether that command runs a Windows broker under Wine.
bool broker_runs_under_wine();

// The plugin library the broker suites load: $BX_PLUGIN when set, else `built`.
std::string plugin_under_test(const std::string& built);

// A new private folder in the temp folder named `prefix` and six random
// characters; empty when it cannot be made.
std::string make_temp_folder(const std::string& prefix);

// The whole text of a file; empty when it cannot be read.
std::string read_text_file(const std::string& path);

}  // namespace bx_test

#endif
