// Wall time of `bx-auth explain --requests` as an operator runs it: 100,000
// requests against a generated 1,000,000-line snapshot, every decision with
// its steps as JSON. Also the run with one request, which is mostly the
// snapshot's load, so the per-request cost can be told apart. Best of the
// runs; prints the figures, asserts nothing.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "snapshot_generator.h"

namespace {

// Single quotes make the shell pass each path as one word.
std::string quoted(const std::string& text) { return "'" + text + "'"; }

// Writes `count` requests over the generated users and the topic families.
bool write_requests(const std::string& path, long count, long users) {
    std::FILE* out = std::fopen(path.c_str(), "w");
    if (out == nullptr) return false;
    // Only the third topic has a conversion, which takes the user number. snprintf ignores the
    // argument for the others.
    const char* topics[] = {"brixalert/0a1b2c3d/logs/public/x", "brixalert/0a1b2c3d/logs/private/y",
                            "brixview/0a1b2c3d/states/device%ld/temp", "brixview/0a1b2c3d/feed/news/sport",
                            "brixalert/0a1b2c3d/actions/public", "brixview/0a1b2c3d/feed/private/x",
                            "brixalert/+/heartbeat", "brixview/0a1b2c3d/status"};
    const char* accesses[] = {"read", "subscribe", "write"};
    for (long i = 0; i < count; ++i) {
        // Spreads the requests over the users. With users = 250000, request 1 goes to user 7919
        // and request 2 to user 15838.
        const long user = (i * 7919) % users;
        char topic[128];
        std::snprintf(topic, sizeof topic, topics[i % 8], user);
        // Every tenth request (i % 10 == 9) carries no user and no login answer. The others carry
        // the user and a topic_id of t plus the user number. Accesses cycle through read,
        // subscribe and write.
        if (i % 10 == 9) {
            std::fprintf(out, "{\"access\":\"%s\",\"topic\":\"%s\"}\n", accesses[i % 3], topic);
        } else {
            std::fprintf(out,
                         "{\"user\":\"user%07ld\",\"login_answer\":{\"features\":\"feed.private\",\"topic_id\":\"t%ld\"},"
                         "\"access\":\"%s\",\"topic\":\"%s\"}\n",
                         user, user, accesses[i % 3], topic);
        }
    }
    // A failed close reports the file as not written.
    return std::fclose(out) == 0;
}

double run_seconds(const std::string& command) {
    const auto start = std::chrono::steady_clock::now();
    int status = std::system(command.c_str());
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // On POSIX, system() returns the wait status, in which exit code 1 appears as 256. Any other
    // status, such as a crash or exit 2, gives -1.
    return status == 0 || status == 256 ? seconds : -1;  // exit 0 or 1: allowed or denied
}

}  // namespace

int main(int argc, char** argv) {
    const long lines = argc > 1 ? std::atol(argv[1]) : 1000000;
    const long requests = argc > 2 ? std::atol(argv[2]) : 100000;
    const int runs = argc > 3 ? std::atoi(argv[3]) : 3;
    const std::string folder = "/tmp/bx_tool_bench";
    std::system(("mkdir -p " + folder).c_str());
    const std::string snapshot = folder + "/snapshot.txt";
    const std::string many = folder + "/requests.jsonl";
    const std::string one = folder + "/one.jsonl";
    const std::string output = folder + "/output.jsonl";
    // lines / 4 users stay among the generated ones, because the generator writes at least two
    // lines per user.
    if (bx_bench::write_generated_snapshot(snapshot.c_str(), lines) == 0 || !write_requests(many, requests, lines / 4) ||
        !write_requests(one, 1, lines / 4)) {
        std::fprintf(stderr, "cannot write the bench files in %s\n", folder.c_str());
        return 1;
    }
    // BX_TOOL_PATH comes from the build. The one-request and many-request runs share the same
    // snapshot and options, so their difference is the per-request work.
    const std::string base = quoted(BX_TOOL_PATH) + " explain --snapshot " + quoted(snapshot) +
                             " --server-id 0a1b2c3d --protected-prefix brixview/feed/internal --requests ";
    double best_many = 1e9;
    double best_one = 1e9;
    for (int run = 0; run < runs; ++run) {
        // Both runs write to the same output file. The many-request run goes second, so its
        // answers are the ones left to count.
        double one_run = run_seconds(base + quoted(one) + " > " + quoted(output));
        double many_run = run_seconds(base + quoted(many) + " > " + quoted(output));
        if (one_run < 0 || many_run < 0) {
            std::fprintf(stderr, "bx-auth failed\n");
            return 1;
        }
        if (one_run < best_one) best_one = one_run;
        if (many_run < best_many) best_many = many_run;
    }
    std::FILE* written = std::fopen(output.c_str(), "r");
    long answers = 0;
    // Counts newlines, one per answer. When the output cannot be opened, the count stays 0.
    for (int c = written != nullptr ? std::fgetc(written) : EOF; c != EOF; c = std::fgetc(written)) answers += c == '\n';
    if (written != nullptr) std::fclose(written);
    std::printf("snapshot: %ld lines; requests: %ld (answers written: %ld); best of %d runs\n", lines, requests,
                answers, runs);
    std::printf("explain --requests, %ld requests: %.2f s wall (target: under 10 s)\n", requests, best_many);
    std::printf("explain --requests, 1 request (load and set-up): %.2f s wall\n", best_one);
    // For example, 4.0 s for many requests, 1.5 s for one and 100000 requests give 25.0 us per
    // request.
    std::printf("per request beyond the load: %.1f us\n", (best_many - best_one) / static_cast<double>(requests) * 1e6);
    // Removes the snapshot, request and output files together with the folder.
    std::system(("rm -rf " + folder).c_str());
    return 0;
}
