// Loading the snapshot file into new tables and installing them, and the
// release of the tables and the key list. Everything here runs under
// snapshot_lock (or at cleanup, when no check runs).
#include "snapshot/permission_snapshot.h"

#include <cstdint>
#include <cstdio>

#include "platform/file_version.h"
#include "platform/replaceable_file.h"
#include "snapshot/line_reader.h"
#include "snapshot/snapshot_build.h"
#include "util/alloc.h"
#include "util/grow_array.h"

namespace bx {
namespace {

// Every load that opens the file replaces the tables, and no reader can
// look before the lock is left, so the old tables go first: the new load
// refills their arrays and index slots, sized as the last load left them.
// Their text block goes (the key list in force may still hold it): each
// load reads its file into a block of its own.
template <class Record>
void take_over_table(record_table<Record>& from, record_table<Record>& to) {
    to = record_table<Record>{from.records, 0, from.capacity};
    from = record_table<Record>{};
}

void take_over_tables(permission_snapshot& snapshot, snapshot_build& build) {
    take_over_table(snapshot.grants, build.grants);
    take_over_table(snapshot.rules, build.rules);
    take_over_table(snapshot.key_topics_table, build.key_topics_table);
    take_over_table(snapshot.exclusion_runs, build.exclusion_runs);
    build.grants_index = snapshot.grants_index;
    build.key_topics_index = snapshot.key_topics_index;
    snapshot.grants_index = username_index{};
    snapshot.key_topics_index = username_index{};
    release_text_block(snapshot.table_text);
    // The key list in force stays for the comparison; the new one starts at
    // the size it has.
    if (snapshot.key_list.count > 0) {
        grow_large_array(build.key_list.records, build.key_list.capacity, snapshot.key_list.count);
    }
}

// A table far larger than its records need gives the rest back, so memory
// follows the snapshot when it shrinks; an empty table keeps no array.
template <class Record>
void fit_table(record_table<Record>& table) {
    if (table.count == 0) {
        release_table_array(table);
        return;
    }
    int32_t fitted = 16;
    while (fitted < table.count) fitted *= 2;
    if (table.capacity <= 2 * fitted) return;
    void* smaller = mem_realloc_large(table.records, sizeof(Record) * static_cast<size_t>(table.capacity),
                                      sizeof(Record) * static_cast<size_t>(fitted));
    if (smaller == nullptr) return;
    table.records = static_cast<Record*>(smaller);
    table.capacity = fitted;
}

void fit_tables(snapshot_build& build) {
    fit_table(build.grants);
    fit_table(build.rules);
    fit_table(build.key_topics_table);
    fit_table(build.exclusion_runs);
}

void install_key_list(permission_snapshot& snapshot, snapshot_build& build, string_list* revoked) {
    if (!build.has_ts_mark) {
        // Without a TS mark the writer did not finish its key section: the
        // key list in force stays and nobody is revoked.
        release_table_array(build.key_list);
        return;
    }
    const char* texts = build.text != nullptr ? build.text->bytes : nullptr;
    if (revoked != nullptr && snapshot.key_list_loaded) {
        build_username_index(snapshot.key_index, build.key_list.records, texts, build.key_list.count);
        report_changed_keys(snapshot.key_list, snapshot.key_text != nullptr ? snapshot.key_text->bytes : nullptr,
                            build.key_list, texts, snapshot.key_index, *revoked);
    }
    release_key_records(snapshot.key_list, snapshot.key_text);
    snapshot.key_list = build.key_list;
    build.key_list = {};
    // The key list holds the load's block too.
    snapshot.key_text = build.text;
    if (build.text != nullptr) ++build.text->holders;
    snapshot.key_list_loaded = true;
}

// Parses the lines of `reader` (open or not: a reader without a buffer
// gives no lines) into new tables and installs them.
void load_lines(permission_snapshot& snapshot, line_reader& reader, bool readable, string_list* revoked,
                const parse_observer* observer) {
    snapshot_build build{};
    build.observer = observer;
    take_over_tables(snapshot, build);
    build.text = reader.block;
    size_t length = 0;
    while (char* line = readable ? read_line(reader, &length) : nullptr) {
        if (build.line < INT32_MAX) ++build.line;
        parse_snapshot_line(build, line);
    }
    // The block holds the records' texts from here on.
    build.text = take_line_block(reader);
    finish_snapshot_lines(build);
    fit_tables(build);

    install_key_list(snapshot, build, revoked);
    snapshot.grants = build.grants;
    snapshot.rules = build.rules;
    snapshot.key_topics_table = build.key_topics_table;
    snapshot.exclusion_runs = build.exclusion_runs;
    snapshot.grants_index = build.grants_index;
    snapshot.key_topics_index = build.key_topics_index;
    snapshot.table_text = build.text;
}

}  // namespace

bool load_snapshot(permission_snapshot& snapshot, const char* path, string_list* revoked,
                   file_version* version_read, const parse_observer* observer) {
    if (path == nullptr) return false;
    // Bytes as they are, so every platform parses the same bytes: the parser
    // already takes a carriage return as a separator, and Windows text mode
    // would end the file at the first Ctrl-Z byte. The writer may rename a
    // new version over the file while this load reads it. Anything but a
    // regular file at the path (a FIFO, a directory) cannot be opened.
    std::FILE* file = open_replaceable_regular_file(path);
    if (file == nullptr) return false;
    // The block is sized by the size of the file as opened; records name
    // their texts by 32-bit offsets in it, so a larger file is not loaded.
    file_version opened{};
    const bool examined = read_open_file_version(file, &opened);
    if (examined && static_cast<uint64_t>(opened.size) > text_block_max) {
        std::fclose(file);
        return false;
    }
    if (version_read != nullptr && examined) *version_read = opened;
    // A block that cannot be allocated reads nothing, as for an empty file.
    line_reader reader{};
    const bool readable = open_line_buffer(reader, file, examined && opened.size > 0 ? static_cast<size_t>(opened.size) : 0);
    load_lines(snapshot, reader, readable, revoked, observer);
    std::fclose(file);
    return true;
}

void load_snapshot_text(permission_snapshot& snapshot, const char* text, size_t length, string_list* revoked,
                        const parse_observer* observer) {
    line_reader reader{};
    const bool readable = open_text_line_buffer(reader, text, length);
    load_lines(snapshot, reader, readable, revoked, observer);
}

void free_snapshot_tables(permission_snapshot& snapshot) {
    release_tables(snapshot.grants, snapshot.rules, snapshot.key_topics_table, snapshot.exclusion_runs,
                   snapshot.grants_index, snapshot.key_topics_index, snapshot.table_text);
}

void free_key_list(permission_snapshot& snapshot) {
    release_key_records(snapshot.key_list, snapshot.key_text);
    release_username_index(snapshot.key_index);
    snapshot.key_list_loaded = false;
}

}  // namespace bx
