// The bx-auth program as an operator runs it: each command's output and
// exit status, and every bad input answered by one line naming the input
// and exit status 2.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "tool/json.h"
#include "tool_process.h"

namespace {

using tool_test::run_tool;
using tool_test::write_file;

const char* const example_snapshot =
    "TS 1\n"
    "F alice logs.public.* actions.public states.line1.*\n"
    "X alice logs.public.internal\n"
    "F ops *\n"
    "R -1 brixview/+/feed/news/+ feed.news.{1} public\n"
    "K alice k1\n"
    "K ops k2\n";

// A login answer for alice: a feature list and a topic id, passed as --login-answer or inside a
// requests line.
const char* const alice_answer = R"({"features":"feed.private","topic_id":"alice-01"})";

// Counts line feeds only, so a last line without a line feed is not counted.
int line_count(const std::string& text) {
    int lines = 0;
    for (char c : text) lines += c == '\n' ? 1 : 0;
    return lines;
}

TEST(BxAuthCommand, VersionIsTheProjects) {
    tool_test::tool_run run = run_tool({"--version"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.output, std::string("bx-auth ") + BX_VERSION + "\n");
}

TEST(BxAuthCommand, ExplainNamesTheStepsAndTheDecidingLine) {
    const std::string snapshot = write_file("command_example.txt", example_snapshot);
    tool_test::tool_run run = run_tool({"explain", "--snapshot", snapshot, "--server-id", "0a1b2c3d", "--user", "alice",
                                        "--login-answer", alice_answer, "read",
                                        "brixalert/0a1b2c3d/logs/public/internal"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.output, "denied\n"
                          "client: alice, logged in\n"
                          "family: alert logs\n"
                          "grant asked: logs.public.internal of alice, default allow\n"
                          "answered by X line (excludes logs.public.internal): " + snapshot +
                              ":3: X alice logs.public.internal\n");
    run = run_tool({"explain", "--snapshot", snapshot, "--server-id", "0a1b2c3d", "--user", "alice", "--login-answer",
                    alice_answer, "--json", "read", "brixalert/0a1b2c3d/logs/public/x"});
    EXPECT_EQ(run.status, 0);
    bx_tool::json_value value;
    std::string error;
    ASSERT_TRUE(bx_tool::parse_json(run.output, value, error)) << error << ": " << run.output;
    ASSERT_EQ(value.values.size(), 2u);
    EXPECT_EQ(value.values[0].text, "allowed");
    const bx_tool::json_value& last = value.values[1].items.back();
    ASSERT_EQ(last.values.size(), 4u) << run.output;
    EXPECT_EQ(last.values[1].text, "answered by F line (grants logs.public.*): " + snapshot +
                                               ":2: F alice logs.public.* actions.public states.line1.*");
    EXPECT_EQ(last.values[3].raw, "2");
}

TEST(BxAuthCommand, ExitStatusOfEachCommand) {
    const std::string snapshot = write_file("command_status.txt", example_snapshot);
    // The changed snapshot is the example plus one line "F\tbad", whose keyword is followed by a
    // tab rather than a space.
    const std::string changed = write_file("command_changed.txt", std::string(example_snapshot) + "F\tbad\n");
    // Two requests: the first carries a user and alice's login answer, the second has neither.
    const std::string requests = write_file(
        "command_requests.jsonl",
        std::string(R"({"user":"alice","login_answer":)") + alice_answer +
            R"(,"access":"subscribe","topic":"brixview/0a1b2c3d/status"})" + "\n" +
            R"({"access":"subscribe","topic":"brixview/0a1b2c3d/status"})" + "\n");
    struct status_case {
        std::vector<std::string> arguments;
        int status;
    };
    // check exits 1 on the changed file, with or without --against. diff exits 0 for snapshot
    // against changed, but 1 against the rotated file, which keeps only alice's key k1.
    const std::vector<status_case> cases = {
        {{"check", snapshot}, 0},
        {{"check", changed}, 1},
        {{"check", changed, "--against", snapshot, "--json"}, 1},
        {{"explain", "--snapshot", snapshot, "--no-session", "subscribe", "brixview/status"}, 0},
        {{"explain", "--snapshot", snapshot, "--no-session", "read", "brixview/status"}, 1},
        {{"explain", "--snapshot", snapshot, "--server-id", "0a1b2c3d", "--requests", requests}, 0},
        {{"explain", "--snapshot", snapshot, "--requests", requests}, 1},  // identity unknown
        {{"diff", snapshot, snapshot, "--requests", requests}, 0},
        {{"diff", snapshot, changed, "--requests", requests}, 0},
        {{"diff", snapshot, write_file("command_rotated.txt", "TS 2\nK alice k1\n"), "--requests", requests}, 1},
    };
    for (const status_case& c : cases) {
        tool_test::tool_run run = run_tool(c.arguments);
        std::string shown;
        for (const std::string& argument : c.arguments) shown += argument + " ";
        EXPECT_EQ(run.status, c.status) << shown << "\n" << run.output;
    }
    // A requests batch prints one line per request: two requests, two lines.
    tool_test::tool_run batch = run_tool({"explain", "--snapshot", snapshot, "--requests", requests});
    EXPECT_EQ(line_count(batch.output), 2) << batch.output;
}

// Each bad input: exit status 2 and exactly one line, which names the input.
TEST(BxAuthCommand, BadInputGivesOneLineNamingItAndStatusTwo) {
    // The snapshot's folder, cut at the last slash or backslash, is used as a directory given
    // where a file is expected.
    const std::string snapshot = write_file("command_bad.txt", example_snapshot);
    const std::string folder = snapshot.substr(0, snapshot.find_last_of("/\\"));
    const std::string bad_json = write_file("command_bad_json.jsonl", "{\"access\":\"read\",\"topic\":\"a\"}\n{\"access\":\n");
    const std::string bad_access =
        write_file("command_bad_access.jsonl", "{\"access\":\"publish\",\"topic\":\"a\"}\n");
    const std::string nul_topic = write_file("command_nul.jsonl", "{\"access\":\"read\",\"topic\":\"a\\u0000b\"}\n");
    const std::string long_topic =
        write_file("command_long.jsonl", "{\"access\":\"read\",\"topic\":\"" + std::string(65536, 't') + "\"}\n");
    const std::string missing = snapshot + ".missing";
    struct bad_case {
        std::vector<std::string> arguments;
        std::string named;  // the output names this
    };
    std::vector<bad_case> cases = {
        {{"check", missing}, missing + ": "},
        {{"check", folder}, folder + ": "},
        {{"explain", "--snapshot", missing, "--no-session", "read", "a"}, missing + ": "},
        {{"explain", "--snapshot", snapshot, "--requests", missing}, missing + ": "},
        {{"explain", "--snapshot", snapshot, "--requests", bad_json}, bad_json + ":2: not JSON"},
        {{"explain", "--snapshot", snapshot, "--requests", bad_access}, bad_access + ":1: unknown access"},
        {{"explain", "--snapshot", snapshot, "--requests", nul_topic}, nul_topic + ":1: the topic holds a NUL"},
        {{"explain", "--snapshot", snapshot, "--requests", long_topic}, long_topic + ":1: the topic is longer"},
        {{"explain", "--snapshot", snapshot, "--no-session", "publish", "a"}, "unknown access \"publish\""},
        {{"explain", "--snapshot", snapshot, "--user", "alice", "--login-answer", "{\"features\":", "read", "a"},
         "--login-answer: the login answer is not JSON"},
        {{"explain", "--snapshot", snapshot, "--user", std::string(256, 'u'), "read", "a"}, "--user: "},
        {{"explain", "--config", missing, "--no-session", "read", "a"}, missing + ": "},
        {{"diff", snapshot, missing, "--requests", bad_access}, bad_access + ":1: "},
        {{"diff", snapshot, missing, "--requests", write_file("command_ok.jsonl", "")}, missing + ": "},
        {{"explain", "--snapshot", snapshot, "read", "a"}, "--user NAME or --no-session"},
        {{"frobnicate"}, "unknown command frobnicate"},
        {{"check", snapshot, "--frob"}, "unknown option --frob"},
        // An option the command does not take is refused, never ignored.
        {{"check", snapshot, "--server-id", "0a1b2c3d"}, "check does not take --server-id"},
        {{"check", snapshot, "--requests", bad_access}, "check does not take --requests"},
        {{"explain", "--snapshot", snapshot, "--against", snapshot, "--no-session", "read", "a"},
         "explain does not take --against"},
        {{"diff", snapshot, snapshot, "--requests", bad_access, "--user", "alice"}, "diff does not take --user"},
        {{"diff", snapshot, snapshot, "--requests", bad_access, "--snapshot", snapshot}, "diff does not take --snapshot"},
    };
#ifndef _WIN32
    // A Windows command line holds at most 32,767 characters, so there the
    // over-long topic reaches the tool only through a requests file.
    cases.push_back({{"explain", "--snapshot", snapshot, "--no-session", "read", std::string(65536, 't')},
                     "topic: the topic is longer"});
#endif
    // Arguments are cut to 60 characters and output to 500 in failure messages, so the 65,536-byte
    // topic stays readable. The unknown command is the only case whose output is not held to one
    // line.
    for (const bad_case& c : cases) {
        tool_test::tool_run run = run_tool(c.arguments);
        std::string shown;
        for (const std::string& argument : c.arguments) shown += argument.substr(0, 60) + " ";
        EXPECT_EQ(run.status, 2) << shown << "\n" << run.output.substr(0, 500);
        if (c.arguments[0] != "frobnicate") EXPECT_EQ(line_count(run.output), 1) << shown << "\n" << run.output.substr(0, 500);
        EXPECT_NE(run.output.find(c.named), std::string::npos) << shown << "\n" << run.output.substr(0, 500);
    }
}

// The configuration supplies the snapshot path, the server id 0a1b2c3d and a protected prefix, so
// the cases below need no --snapshot.
TEST(BxAuthCommand, ConfigFileGivesTheOptionsAndTheSnapshot) {
    const std::string snapshot = write_file("command_config.txt", example_snapshot);
    const std::string config = write_file("command_config.conf", "plugin /usr/lib/mosquitto_bx_auth.so\n"
                                                                 "plugin_opt_snapshot_path " + snapshot + "\n"
                                                                 "plugin_opt_server_id 0a1b2c3d\n"
                                                                 "plugin_opt_protected_prefix brixview/feed/news\n");
    struct config_case {
        std::vector<std::string> arguments;
        int status;
    };
    // The first two cases differ only in the id inside the topic: 0a1b2c3e is refused and 0a1b2c3d
    // allowed for the same user.
    const std::vector<config_case> cases = {
        // The server identity from the file: another broker's topic is refused.
        {{"explain", "--config", config, "--user", "ops", "read", "brixalert/0a1b2c3e/logs/public/x"}, 1},
        {{"explain", "--config", config, "--user", "ops", "read", "brixalert/0a1b2c3d/logs/public/x"}, 0},
        // Its protected prefix: a read of a feed topic below it needs "*".
        {{"explain", "--config", config, "--user", "alice", "read", "brixview/0a1b2c3d/feed/newsletter"}, 1},
        {{"explain", "--config", config, "--user", "ops", "--login-answer", R"({"features":"*"})", "read",
          "brixview/0a1b2c3d/feed/newsletter"}, 0},
        // A server id on the command line comes after the file's.
        {{"explain", "--config", config, "--server-id", "0a1b2c3e", "--user", "ops", "read",
          "brixalert/0a1b2c3e/logs/public/x"}, 0},
    };
    for (const config_case& c : cases) {
        tool_test::tool_run run = run_tool(c.arguments);
        EXPECT_EQ(run.status, c.status) << c.arguments.back() << "\n" << run.output;
    }
}

// Topics, usernames and snapshot lines may hold any byte. In text output a
// control byte (a line feed, an escape sequence for the terminal) is shown
// escaped, so it can neither forge a line nor drive the terminal; each
// command gives as many lines as for a plain text of the same shape.
TEST(BxAuthCommand, TextOutputShowsControlBytesEscaped) {
    // The bytes tried: a line feed, two escape sequences (one ended by BEL), a carriage return,
    // DEL, and the two-byte sequence \xc2\x9b, which the last check requires never to appear raw
    // in the output.
    const std::string controls = "\n\x1b[2J\x1b]0;title\x07\r\x7f\xc2\x9b";
    // The reference text has the same length, so both runs get inputs of the same shape.
    const std::string plain(controls.size(), 'z');
    auto commands = [](const std::string& bytes) {
        // The first byte (10 for the line feed, 122 for 'z') picks the file name, so the two
        // snapshots do not overwrite each other. The appended lines are an unknown "q" line and an
        // F line with the bytes in alice's grant.
        const std::string in_line = bytes.substr(1);  // a snapshot line cannot hold its line feed
        const std::string snapshot = write_file("command_controls_" + std::to_string(bytes[0]) + ".txt",
                                                std::string(example_snapshot) + "q" + in_line + "\nF alice" + in_line + "\n");
        const std::string older = write_file("command_controls_old.txt", "TS 1\nK alice k0\n");
        // append_json_string escapes the bytes for JSON, so the requests file holds one line per
        // request whatever the topic contains.
        std::string requests = "{\"user\":\"alice\",\"access\":\"read\",\"topic\":";
        bx_tool::append_json_string(requests, "brixview/feed/news/" + bytes);
        requests += "}\n";
        const std::string requests_file = write_file("command_controls.jsonl", requests);
        return std::vector<std::vector<std::string>>{
            {"explain", "--snapshot", snapshot, "--user", "alice", "--login-answer", "{\"features\":\"x\"}", "read",
             "brixalert/logs/public/" + bytes},
            {"explain", "--snapshot", snapshot, "--user", "alice" + bytes, "read", "brixalert/logs/public/x"},
            {"check", snapshot, "--against", older},
            {"diff", older, snapshot, "--requests", requests_file},
        };
    };
    // Both lists are built in the same order, so index i names the same command in each.
    const auto with_controls = commands(controls);
    const auto without = commands(plain);
    for (size_t i = 0; i < with_controls.size(); ++i) {
        tool_test::tool_run shown = run_tool(with_controls[i]);
        tool_test::tool_run reference = run_tool(without[i]);
        EXPECT_EQ(shown.status, reference.status) << with_controls[i][0] << " " << i;
        EXPECT_EQ(line_count(shown.output), line_count(reference.output)) << i << "\n" << shown.output;
        // Every byte must be a line feed or at least 0x20 and not DEL. Bytes from 0x80 up pass
        // this check, which is why \xc2\x9b is tested on its own below.
        for (char c : shown.output) {
            const unsigned char byte = static_cast<unsigned char>(c);
            EXPECT_TRUE(byte == '\n' || (byte >= 0x20 && byte != 0x7f)) << i << ": byte " << int(byte);
        }
        EXPECT_EQ(shown.output.find("\xc2\x9b"), std::string::npos) << i;
    }
}

#ifndef _WIN32
// A named pipe that gives `text` to its first reader. Every later open for
// reading meets a writer that closes at once, as a pipe whose writer has
// gone does: an empty file, so a second read shows without hanging.
class one_shot_pipe {
public:
    // write_file gives a path among the test files; the empty file there is removed and a FIFO
    // made in its place. If mkfifo fails, no writer thread is started and created() reports false.
    one_shot_pipe(const std::string& name, std::string text) : path_(write_file(name, "")), text_(std::move(text)) {
        std::remove(path_.c_str());
        created_ = ::mkfifo(path_.c_str(), 0600) == 0;
        if (created_) writer_ = std::thread([this] { serve(); });
    }
    ~one_shot_pipe() {
        done_ = true;
        if (writer_.joinable()) writer_.join();
        std::remove(path_.c_str());
    }
    const std::string& path() const { return path_; }
    bool created() const { return created_; }

private:
    // A non-blocking open for writing fails until a reader has the FIFO open, so the loop polls
    // every 2 ms until the tool opens it or the destructor sets done_. After the open the status
    // flags are cleared, so the writes block until the reader takes the text.
    void serve() {
        int first = -1;
        while (!done_ && (first = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK)) < 0) ::usleep(2000);
        if (first < 0) return;
        ::fcntl(first, F_SETFL, 0);
        for (size_t at = 0; at < text_.size();) {
            ssize_t wrote = ::write(first, text_.data() + at, text_.size() - at);
            // A failed or zero-byte write ends the loop, leaving the reader with whatever text was
            // written so far.
            if (wrote <= 0) break;
            at += static_cast<size_t>(wrote);
        }
        ::close(first);
        ::usleep(20000);  // the first reader sees the end before the pipe is open again
        // Each later reader meets a writer that opens and closes at once, which gives it end of
        // file instead of blocking.
        while (!done_) {
            int again = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK);
            if (again >= 0) ::close(again);
            ::usleep(2000);
        }
    }

    std::string path_;
    std::string text_;
    bool created_ = false;
    // Atomic because the destructor sets it on the test's thread while serve reads it on the
    // writer thread.
    std::atomic<bool> done_{false};
    std::thread writer_;
};

// A snapshot or an older snapshot given as a pipe (a shell's process
// substitution, a FIFO) is read once, and what the tool reports is that
// text: the same as from a regular file.
TEST(BxAuthCommand, SnapshotFromAPipeIsReadOnce) {
    const std::string regular = write_file("command_pipe_regular.txt", example_snapshot);
    const std::string older = write_file("command_pipe_older.txt", "TS 1\nK alice k0\nK ops k2\n");
    struct pipe_case {
        const char* label;
        bool snapshot_piped;  // else the older file is the pipe
        std::vector<std::string> arguments;  // "@" stands for the pipe
        std::vector<std::string> same_as;    // the same command on regular files
    };
    const std::vector<pipe_case> cases = {
        {"check", true, {"check", "@"}, {"check", regular}},
        {"check --against", false, {"check", regular, "--against", "@"}, {"check", regular, "--against", older}},
        {"explain", true,
         {"explain", "--snapshot", "@", "--user", "alice", "--login-answer", "{\"features\":\"x\"}", "read",
          "brixalert/logs/public/y"},
         {"explain", "--snapshot", regular, "--user", "alice", "--login-answer", "{\"features\":\"x\"}", "read",
          "brixalert/logs/public/y"}},
    };
    // Each case gets a fresh pipe, so its first reader always receives the text, and "@" in the
    // arguments is swapped for the pipe's path.
    for (const pipe_case& c : cases) {
        one_shot_pipe pipe(std::string("command_fifo_") + (c.snapshot_piped ? "snapshot" : "older"),
                           c.snapshot_piped ? example_snapshot : "TS 1\nK alice k0\nK ops k2\n");
        ASSERT_TRUE(pipe.created());
        std::vector<std::string> arguments = c.arguments;
        for (std::string& argument : arguments) {
            if (argument == "@") argument = pipe.path();
        }
        tool_test::tool_run piped = run_tool(arguments);
        tool_test::tool_run expected = run_tool(c.same_as);
        EXPECT_EQ(piped.status, expected.status) << c.label << "\n" << piped.output;
        std::string output = piped.output;
        // The pipe's path in the output is replaced by the name of the regular file it stands in
        // for, so the two outputs can be compared whole. The search resumes past each inserted
        // name, so an inserted name is never matched again.
        const std::string& named = c.snapshot_piped ? regular : older;
        for (size_t at = output.find(pipe.path()); at != std::string::npos;
             at = output.find(pipe.path(), at + named.size())) {
            output.replace(at, pipe.path().size(), named);
        }
        EXPECT_EQ(output, expected.output) << c.label;
    }
}

// A device (an endless one, such as /dev/zero) is never a snapshot or a
// requests file: one line naming it, status 2, at once.
TEST(BxAuthCommand, DeviceIsRefusedAsInput) {
    // Each of the commands' file inputs gets /dev/zero in turn: snapshot, older snapshot,
    // requests, configuration and diff's second file. Each must be refused with one line naming
    // it.
    const std::string snapshot = write_file("command_device.txt", example_snapshot);
    const std::vector<std::vector<std::string>> cases = {
        {"check", "/dev/zero"},
        {"check", snapshot, "--against", "/dev/zero"},
        {"explain", "--snapshot", "/dev/zero", "--no-session", "read", "a"},
        {"explain", "--snapshot", snapshot, "--requests", "/dev/zero"},
        {"explain", "--config", "/dev/zero", "--no-session", "read", "a"},
        {"diff", snapshot, "/dev/zero", "--requests", write_file("command_device.jsonl", "")},
    };
    for (const std::vector<std::string>& arguments : cases) {
        tool_test::tool_run run = run_tool(arguments);
        EXPECT_EQ(run.status, 2) << arguments[0] << " " << arguments[1] << "\n" << run.output.substr(0, 300);
        EXPECT_EQ(line_count(run.output), 1) << run.output.substr(0, 300);
        EXPECT_NE(run.output.find("/dev/zero: "), std::string::npos) << run.output.substr(0, 300);
    }
}
#else
// Windows has neither named pipes in the file system nor /dev/zero; the cases
// stay listed, so both platforms run the same list of cases.
TEST(BxAuthCommand, SnapshotFromAPipeIsReadOnce) { GTEST_SKIP() << "no named pipes in the Windows file system"; }
// Skipped rather than left out, so both platforms report the same list of test names.
TEST(BxAuthCommand, DeviceIsRefusedAsInput) { GTEST_SKIP() << "no /dev/zero on Windows"; }
#endif

}  // namespace
