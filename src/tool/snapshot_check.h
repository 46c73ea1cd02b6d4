// What `bx-auth check` finds in a snapshot file: every line the plugin
// ignores, or uses only in part, with the reason, and the file's summary.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tool/loaded_snapshot.h"

namespace bx_tool {

struct snapshot_finding {
    int32_t line;
    bool ignored;     // false: the line is used in part
    std::string why;
};

struct snapshot_summary {
    int32_t grants = 0;        // F lines stored
    int32_t exclusions = 0;    // X lines that added to an F record
    int32_t rules = 0;
    int32_t key_topics = 0;
    int32_t keys = 0;          // K lines read
    int32_t users = 0;         // distinct usernames of F, S and K lines
    bool ts_mark = false;
};

// In line order.
std::vector<snapshot_finding> check_snapshot(const loaded_snapshot& snapshot);
snapshot_summary summarize_snapshot(const loaded_snapshot& snapshot);

}  // namespace bx_tool
