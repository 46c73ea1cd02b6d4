// The benchmarks' generated snapshot file; see the header.
#include "snapshot_generator.h"

#include <cstdio>

namespace bx_bench {

// %07ld pads the number: 42 gives "user0000042". snprintf cuts the name to 31 characters.
void generated_username(long number, char (&name)[32]) { std::snprintf(name, sizeof name, "user%07ld", number); }

// Returns 0 when the file cannot be opened or closed.
long write_generated_snapshot(const char* path, long lines, long changed_keys, int version) {
    std::FILE* out = std::fopen(path, "w");
    if (out == nullptr) return 0;
    long written = 0;
    std::fputs("# generated snapshot\n", out);
    ++written;
    // Every optional line first checks written < lines, so at most `lines` lines come before the
    // TS mark. For lines = 5: the header, then user 0's F, X, S and R lines reach 5. The K line is
    // skipped, and 6 is returned.
    for (long user = 0; written < lines; ++user) {
        std::fprintf(out, "F user%07ld logs.public.* feed.%ld.read states.device%ld.* actions.run.%ld\n", user,
                     user % 977, user, user % 31);
        ++written;
        if (user % 4 == 0 && written < lines) {
            std::fprintf(out, "X user%07ld feed.%ld.read.secret states.device%ld.private\n", user, user % 977, user);
            ++written;
        }
        if (user % 10 == 0 && written < lines) {
            std::fprintf(out, "S plugin_key_%07ld devices/%ld/# commands/%ld/+ status/%ld\n", user, user, user, user);
            ++written;
        }
        if (user % 100 == 0 && written < lines) {
            std::fprintf(out, "R %d feed/%ld/+/data feed.%ld.{1}%s\n", (user / 100) % 3 == 0 ? -1 : 1, user, user,
                         user % 200 == 0 ? " public" : "");
            ++written;
        }
        if (written < lines) {
            // Users below changed_keys add `version` to the first half of their key. Everyone else
            // adds 0.
            const long key_version = user < changed_keys ? version : 0;
            std::fprintf(out, "K user%07ld %016lx%016lx\n", user, user * 2654435761L + key_version,
                         user * 40503L);
            ++written;
        }
    }
    std::fputs("TS 1700000000\n", out);
    if (std::fclose(out) != 0) return 0;
    // The +1 counts the TS line.
    return written + 1;
}

}  // namespace bx_bench
