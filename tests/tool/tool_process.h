// Running the built bx-auth as a separate program, as an operator runs it:
// its arguments, its exit status and what it printed (standard output and
// error together). POSIX through the test harness's child process, Windows
// through CreateProcess with the output in a file.
#pragma once

#include <string>
#include <vector>

namespace tool_test {

struct tool_run {
    int status = -1;     // the exit status; -1 when it did not start or end
    std::string output;
};

tool_run run_tool(const std::vector<std::string>& arguments);

// The text of a file written by a test, for the tool to read.
std::string write_file(const std::string& name, const std::string& text);

}  // namespace tool_test
