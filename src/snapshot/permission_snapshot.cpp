// Loading the snapshot file into new tables and installing them, and the
// release of the tables and the key list. Everything here runs under
// snapshot_lock (or at cleanup, when no check runs).
#include "snapshot/permission_snapshot.h"

#include <cstdio>

#include "snapshot/line_reader.h"
#include "snapshot/snapshot_build.h"

namespace bx {
namespace {

// Reads every line of the open file into `build`. A buffer that cannot be
// allocated reads nothing, as for an empty file.
void read_snapshot_lines(std::FILE* file, snapshot_build& build) {
    line_reader reader{};
    if (!open_line_buffer(reader, file)) return;
    size_t length = 0;
    while (char* line = read_line(reader, &length)) parse_snapshot_line(build, line);
    release_line_buffer(reader);
}

void install_key_list(permission_snapshot& snapshot, snapshot_build& build, string_list* revoked) {
    if (!build.has_ts_mark) {
        // Without a TS mark the writer did not finish its key section: the
        // key list in force stays and nobody is revoked.
        release_key_records(build.key_list, build.key_texts);
        return;
    }
    if (revoked != nullptr && snapshot.key_list_loaded) {
        report_changed_keys(snapshot.key_list, build.key_list, *revoked);
    }
    release_key_records(snapshot.key_list, snapshot.key_texts);
    snapshot.key_list = build.key_list;
    snapshot.key_texts = build.key_texts;
    build.key_list = {};
    build.key_texts = {};
    snapshot.key_list_loaded = true;
}

}  // namespace

bool load_snapshot(permission_snapshot& snapshot, const char* path, string_list* revoked,
                   file_version* version_read) {
    if (path == nullptr) return false;
    // Binary mode, so every platform parses the same bytes: the parser
    // already takes a carriage return as a separator, and Windows text mode
    // would end the file at the first Ctrl-Z byte.
    std::FILE* file = std::fopen(path, "rb");
    if (file == nullptr) return false;
    if (version_read != nullptr) read_open_file_version(file, version_read);
    // Every load that opens the file replaces the tables, and no reader can
    // look before the lock is left, so the old tables go first: the new ones
    // refill their text blocks and a reload never holds two snapshots at once.
    snapshot_build build{};
    build.table_texts = snapshot.table_texts;
    snapshot.table_texts = text_arena{};
    recycle_text_arena(build.table_texts);
    free_snapshot_tables(snapshot);
    read_snapshot_lines(file, build);
    std::fclose(file);
    release_spare_blocks(build.table_texts);

    install_key_list(snapshot, build, revoked);
    snapshot.grants = build.grants;
    snapshot.rules = build.rules;
    snapshot.key_topics_table = build.key_topics_table;
    snapshot.grants_index = build.grants_index;
    snapshot.key_topics_index = build.key_topics_index;
    snapshot.table_texts = build.table_texts;
    return true;
}

void free_snapshot_tables(permission_snapshot& snapshot) {
    release_tables(snapshot.grants, snapshot.rules, snapshot.key_topics_table,
                   snapshot.grants_index, snapshot.key_topics_index, snapshot.table_texts);
}

void free_key_list(permission_snapshot& snapshot) {
    release_key_records(snapshot.key_list, snapshot.key_texts);
    snapshot.key_list_loaded = false;
}

}  // namespace bx
