// A snapshot file loaded by the plugin's own parser, with what the tool
// needs besides the tables: the text of every line, where each X line's
// exclusions went, the lines the parser ignored, and the users a switch
// from an older file would disconnect, by the plugin's own key comparison.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "snapshot/parse_observer.h"
#include "snapshot/permission_snapshot.h"

namespace bx_tool {

struct ignored_line {
    int32_t line;
    bx::line_problem problem;
};

struct key_line {
    int32_t line;
    std::string username;
};

class loaded_snapshot {
public:
    loaded_snapshot() = default;
    ~loaded_snapshot();
    loaded_snapshot(const loaded_snapshot&) = delete;
    loaded_snapshot& operator=(const loaded_snapshot&) = delete;

    // Loads `path`. With `older`, loads that file first and then `path` as a
    // reload over it, so `revoked` lists the users the switch disconnects.
    // False with `error` naming the file when one cannot be read.
    bool load(const std::string& path, const std::string* older, std::string& error);

    const std::string& path() const { return path_; }
    const bx::permission_snapshot& tables() const { return snapshot_; }
    bool has_ts_mark() const { return snapshot_.key_list_loaded; }
    // The text of line `line` (from 1) without its line end; empty when
    // there is no such line.
    std::string_view line_text(int32_t line) const;
    // The X line that gave exclusion `item` of F record `record`; 0 if none.
    int32_t exclusion_line(int32_t record, int32_t item) const;

    const std::vector<ignored_line>& ignored() const { return ignored_; }
    const std::vector<key_line>& key_lines() const { return key_lines_; }
    int32_t exclusion_lines() const { return static_cast<int32_t>(exclusion_spans_.size()); }
    const std::vector<std::string>& revoked() const { return revoked_; }

private:
    static void on_ignored(void* context, int32_t line, bx::line_problem problem);
    static void on_exclusions(void* context, int32_t line, int32_t record, int32_t first, int32_t count);
    static void on_key_line(void* context, int32_t line, const char* username);

    std::string path_;
    std::string text_;
    std::vector<size_t> line_starts_;
    bx::permission_snapshot snapshot_{};
    std::vector<ignored_line> ignored_;
    std::vector<key_line> key_lines_;
    // Per F record, the X lines that added to it: (first item, line).
    std::map<int32_t, std::vector<std::pair<int32_t, int32_t>>> exclusion_spans_by_record_;
    std::vector<int32_t> exclusion_spans_;
    std::vector<std::string> revoked_;
};

}  // namespace bx_tool
