// Running bx-auth; see the header.
#include "tool_process.h"

#include <cstdio>
#include <fstream>
#include <sstream>

#include "support/snapshot_file.h"

#if defined(_WIN32)
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#else
#include <chrono>

#include "support/child_process.h"
#endif

namespace tool_test {
namespace {

// Reads in binary so the text is returned byte for byte, with CR LF kept. A file that cannot be
// opened gives an empty string.
std::string read_text(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

#if defined(_WIN32)
// One argument quoted as the C runtime splits a command line.
std::string quoted(const std::string& argument) {
    std::string out = "\"";
    size_t backslashes = 0;
    for (char c : argument) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        if (c == '"') out.append(backslashes * 2 + 1, '\\');
        else out.append(backslashes, '\\');
        backslashes = 0;
        out += c;
    }
    out.append(backslashes * 2, '\\');
    return out + "\"";
}

// The directory of the running test program, up to and including its last separator, joined with
// the tool's path relative to it.
std::string tool_path() {
    char self[MAX_PATH];
    DWORD length = GetModuleFileNameA(nullptr, self, MAX_PATH);
    std::string path(self, length);
    path.erase(path.find_last_of("\\/") + 1);
    return path + BX_TOOL_FROM_TEST_DIR;
}
#endif

}  // namespace

std::string write_file(const std::string& name, const std::string& text) {
    const std::string path = bx_test::scratch_path(name);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    return path;
}

tool_run run_tool(const std::vector<std::string>& arguments) {
    // A per-process counter so that each run writes its output to a file of its own.
    static int serial = 0;
    const std::string output_path = bx_test::scratch_path("tool_output_" + std::to_string(++serial) + ".txt");
    tool_run run;
#if defined(_WIN32)
    std::string command = quoted(tool_path());
    for (const std::string& argument : arguments) command += " " + quoted(argument);
    // The handle is made inheritable, and CreateProcessA is called with inheritance on, so the
    // child writes both its standard output and error into this one file.
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE output = CreateFileA(output_path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    // The file could not be created: status stays -1 and output is empty.
    if (output == INVALID_HANDLE_VALUE) return run;
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = output;
    startup.hStdError = output;
    startup.hStdInput = INVALID_HANDLE_VALUE;
    PROCESS_INFORMATION process{};
    if (CreateProcessA(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &process)) {
        // Waits up to 300000 ms (five minutes). On timeout the child is killed and status stays
        // -1.
        if (WaitForSingleObject(process.hProcess, 300000) == WAIT_OBJECT_0) {
            DWORD code = 0;
            GetExitCodeProcess(process.hProcess, &code);
            run.status = static_cast<int>(code);
        } else {
            TerminateProcess(process.hProcess, 1);
        }
        CloseHandle(process.hThread);
        CloseHandle(process.hProcess);
    }
    // The parent's handle is closed before the file is read back.
    CloseHandle(output);
#else
    std::vector<std::string> argv{BX_TOOL_PATH};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    run.status = bx_test::run_to_end(argv, output_path, std::chrono::seconds(300));
#endif
    // The output is read even when the tool did not start or finish, then the scratch file is
    // removed.
    run.output = read_text(output_path);
    std::remove(output_path.c_str());
    return run;
}

}  // namespace tool_test
