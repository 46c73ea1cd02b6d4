// The snapshot load in steps; see the header. The job's owner runs it on
// one thread at a time; only swap_snapshot_load writes the snapshot in
// force, and its caller holds snapshot_lock for it.
#include "snapshot/snapshot_load_job.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "platform/clock.h"
#include "platform/file_version.h"
#include "platform/replaceable_file.h"
#include "util/alloc.h"

namespace bx {
namespace {

// Units of work between two reads of the clock: a line costs well under a
// microsecond to a few, so a step overruns its deadline by little, and a
// snapshot of fewer lines loads in one step.
constexpr int32_t units_between_clock_reads = 256;
// The bytes of a piece read that count a unit: a whole piece counts as the
// work between two reads of the clock.
constexpr size_t piece_unit_bytes = line_read_piece / units_between_clock_reads;
// The least a big unit is taken to cost, timed or not: about a fresh 2 MiB
// page where the host took the memory back (measured 3.4 to 5.8 ms), so
// the plugin's steps of 1 and 4 ms do one only as their first work.
constexpr uint64_t cold_big_unit_us = 5000;
// Units a first touch of a fresh 4 KiB page counts: 5 to 9 us where the
// host took the memory back, so 16 of them between two reads of the clock.
constexpr int32_t page_touch_units = units_between_clock_reads / 16;

// The work a step may still do, counted in units. Besides units (a line,
// a record, 4 KiB of bytes), a step does big units: work that may take
// milliseconds in one go, the first touch of a fresh large page (zeroed
// whole at once; 3 to 6 ms where the host took the memory back, a tenth of
// that where it did not, and which one comes cannot be told beforehand) or
// a large block freed. A big unit is done as the first work of a call, or
// later only while the time left before the deadline is more than
// cold_big_unit_us and than the longest big unit of the load so far (timed
// as it runs), so a step that did other work never starts one it may not
// finish by its deadline; once one is refused the step does nothing more.
// The plugin's steps (1 and 4 ms) thus do at most one, as their first work.
class step_allowance {
public:
    // `big_units`: the load's big units so far, kept by the job across
    // steps. `after_other_work`: this call already did work for the load,
    // so even the first big unit must fit.
    step_allowance(const load_budget& budget, big_unit_record& big_units, bool after_other_work = false)
        : budget_(budget), big_units_(big_units), after_other_work_(after_other_work) {}
    // Whether one more unit may be done; counts it.
    bool take() {
        if (spent()) return false;
        if (clock_due() && past_deadline()) return false;
        ++done_;
        return true;
    }
    // At most `wanted` units at once (a range of records), and no more
    // than up to the next read of the clock: the range's work is done after
    // it is granted, so the clock must be read again after that work. None
    // when the step's work is done; callers ask again until they are.
    int32_t take_range(int32_t wanted) {
        if (wanted <= 0) return 0;
        const int32_t room = available();
        const int32_t granted = wanted < room ? wanted : room;
        done_ += granted;
        return granted;
    }
    // The units that may be done before the clock must be read again: 0
    // once the step's work is done. The caller does up to that many and
    // counts them with charge, so a batch of lines costs one test.
    int32_t available() {
        if (spent()) return 0;
        if (clock_due() && past_deadline()) return 0;
        return until_clock_read();
    }
    // Counts `units` done, at most up to the next read of the clock (a long
    // line's units beyond that pass uncounted, so the clock is read after it).
    void charge(int32_t units) {
        const int32_t limit = until_clock_read();
        done_ += units < limit ? units : limit;
    }
    // Does `work` as a big unit when it may be done (see above), counted as
    // the work up to the next read of the clock; false, and the step's
    // work is done, when it may not.
    template <class Work>
    bool big(Work&& work) {
        if (spent()) return false;
        if (budget_.deadline_us == UINT64_MAX) {
            work();
        } else {
            const uint64_t now = system_tick_us();
            const uint64_t longest = big_units_.longest_us;
            const uint64_t expected = longest > cold_big_unit_us ? longest : cold_big_unit_us;
            if ((done_ > 0 || after_other_work_) &&
                (now >= budget_.deadline_us || budget_.deadline_us - now <= expected)) {
                stopped_ = true;
                return false;
            }
            work();
            const uint64_t after = system_tick_us();
            if (after - now > big_units_.longest_us) big_units_.longest_us = after - now;
        }
        if (big_units_.done < INT32_MAX) ++big_units_.done;
        done_ += until_clock_read();
        return true;
    }

private:
    // The step's work is done: a big unit was refused, the deadline passed
    // or the units ran out.
    bool spent() const { return stopped_ || (budget_.max_units > 0 && done_ >= budget_.max_units); }
    // Only big units look at the other work of the call: units count from
    // the step's start as ever, so work that holds no big unit (a small
    // snapshot freed) still ends in the call past its deadline.
    bool clock_due() const {
        return done_ > 0 && done_ % units_between_clock_reads == 0 && budget_.deadline_us != UINT64_MAX;
    }
    bool past_deadline() {
        if (system_tick_us() < budget_.deadline_us) return false;
        stopped_ = true;
        return true;
    }
    int32_t until_clock_read() const {
        const int32_t to_clock = units_between_clock_reads - done_ % units_between_clock_reads;
        if (budget_.max_units > 0 && budget_.max_units - done_ < to_clock) return budget_.max_units - done_;
        return to_clock;
    }

    load_budget budget_;
    big_unit_record& big_units_;
    bool after_other_work_;
    bool stopped_ = false;
    int32_t done_ = 0;
};

// The bytes of a block, to tell the large ones (from the system, in
// pages) from the small ones (from the heap).
size_t bytes_of(const text_block* block) { return block->capacity; }
size_t bytes_of(const username_index& index) { return sizeof(username_slot) * index.capacity; }
template <class Record>
size_t bytes_of(const record_table<Record>& table) {
    return sizeof(Record) * static_cast<size_t>(table.capacity);
}

// Whether `held` holds a block.
bool holds(const text_block* held) { return held != nullptr; }
bool holds(const username_index& held) { return held.slots != nullptr; }
template <class Record>
bool holds(const record_table<Record>& held) {
    return held.records != nullptr;
}

// Frees what `held` holds, if anything, with its size in *freed; false
// when it held nothing.
bool release_held(text_block*& held, size_t* freed) {
    if (held == nullptr) return false;
    *freed = bytes_of(held);
    release_text_block(held);
    return true;
}
bool release_held(username_index& held, size_t* freed) {
    if (held.slots == nullptr) return false;
    *freed = bytes_of(held);
    release_username_index(held);
    return true;
}
template <class Record>
bool release_held(record_table<Record>& held, size_t* freed) {
    if (held.records == nullptr) return false;
    *freed = bytes_of(held);
    release_table_array(held);
    return true;
}

// Frees what `held` holds when the step may: 0 when it held nothing, 1
// when it was freed, -1 when the step's work is done first.
template <class Held>
int release_one(Held& held, step_allowance& allowance) {
    size_t freed = 0;
    if (!holds(held)) return 0;
    if (bytes_of(held) >= large_block_min) {
        return allowance.big([&held, &freed] { release_held(held, &freed); }) ? 1 : -1;
    }
    if (!allowance.take()) return -1;
    release_held(held, &freed);
    return 1;
}

void close_file(snapshot_load_job& job) {
    if (job.file != nullptr) std::fclose(job.file);
    job.file = nullptr;
    job.reader.file = nullptr;
}

// Frees what the load built. Until the last line is read the reader owns
// the block and build.table_text only names it.
void release_build(snapshot_load_job& job) {
    snapshot_build& build = job.build;
    if (job.reader.block != nullptr && build.table_text == job.reader.block) build.table_text = nullptr;
    release_line_buffer(job.reader);
    text_block* no_block = nullptr;
    release_tables(build);
    release_key_records(build.key_list, no_block);
}

void start_job(snapshot_load_job& job, bool compare_keys, const parse_observer* observer) {
    job.stage = load_stage::reading;
    job.counts = snapshot_line_counts{};
    job.build = snapshot_build{};
    job.build.observer = observer;
    job.compare_keys = compare_keys;
    job.unique_names = false;
    job.named_keys = 0;
    job.position = 0;
    job.revoked = string_list{};
    job.step_microseconds = 0;
    job.longest_step_microseconds = 0;
    job.steps = 0;
    job.big_units = big_unit_record{};
    for (size_t& touched : job.table_pages_touched) touched = 0;
    job.block_pages_touched = 0;
}

// Whether the open file's contents still have the size and modification
// time they had when it was opened: a writer that rewrote it in place while
// it was read may have given a mix of two versions. When its change time
// moved too, the file is taken as rewritten while the path still names it
// (a writer may put the size and the modification time back, as a copy
// that keeps times does); a writer that renames a new version over the
// file, as it should, changes the open file's change time (its link goes)
// and nothing of what this load reads.
bool contents_kept(const snapshot_load_job& job) {
    if (job.file == nullptr || job.version.size < 0) return true;
    file_version now{};
    if (!read_open_file_version(job.file, &now)) return false;
    if (now.size != job.version.size || now.mtime_seconds != job.version.mtime_seconds ||
        now.mtime_nanoseconds != job.version.mtime_nanoseconds) {
        return false;
    }
    if (now.change_seconds == job.version.change_seconds && now.change_nanoseconds == job.version.change_nanoseconds) {
        return true;
    }
    file_version at_path{};
    if (job.path == nullptr || !read_file_version(job.path, &at_path)) return true;
    return at_path.volume != now.volume || at_path.file_index != now.file_index;
}

// Touches, a big unit each, the large pages of the `bytes` bytes at `base`
// that hold bytes `filled` up to `wanted` and none touched yet (`touched`:
// the bytes known touched, kept by the job); false when the step's work is
// done first. The byte written is one nothing was written to yet, and its
// owner writes it before reading it (zero in the block behind the bytes
// read, a record's byte that its line clears), so the write changes nothing.
bool touch_large_pages(char* base, size_t bytes, size_t filled, size_t wanted, size_t& touched,
                       step_allowance& allowance) {
    const size_t needed = wanted < bytes ? wanted : bytes;
    while (touched < needed) {
        const size_t at = touched > filled ? touched : filled;
        char* page = base + at;
        if (!allowance.big([page] { *static_cast<volatile char*>(page) = 0; })) return false;
        touched = at + large_block_unit - reinterpret_cast<uintptr_t>(page) % large_block_unit;
    }
    return true;
}

// Touches the large pages of the block that the next piece read fills, so
// the read never faults in a fresh large page itself; false when the
// step's work is done first.
bool touch_block_pages(snapshot_load_job& job, step_allowance& allowance) {
    const text_block* block = job.reader.block;
    if (block == nullptr || block->capacity < large_block_min) return true;
    return touch_large_pages(block->bytes, block->capacity, job.reader.end,
                             job.reader.end + line_read_piece + line_block_tail, job.block_pages_touched, allowance);
}

// Reads the file into the block and counts its lines by kind until the
// file ends or the step's work is done (a unit a line and one more for
// every line_unit_bytes of it; a piece read counts as the work up to the
// next read of the clock, so a line longer than a piece is read a piece
// between two reads; the block's large pages it fills are touched first,
// a big unit each), then sizes the tables. The lines are
// counted in batches between two reads of the clock. False when the load
// cannot go on.
bool step_reading(snapshot_load_job& job, step_allowance& allowance) {
    line_reader& reader = job.reader;
    snapshot_line_counts& counts = job.counts;
    const auto count_line = [&counts](const char* line) { count_snapshot_line(counts, line); };
    for (;;) {
        const int32_t room = allowance.available();
        if (room == 0) return true;
        const int32_t units = scan_read_lines(reader, room, count_line);
        if (units > 0) {
            allowance.charge(units);
            continue;
        }
        if (!reader.ended) {
            if (!touch_block_pages(job, allowance)) return true;
            // A file that outgrows its block while the open file's version
            // changed is dropped at the end of the read anyway: the block
            // does not grow for it, which would copy all read so far and
            // clear as much again in one go. One whose version stayed (a
            // file that says fewer bytes than it gives) grows it as before.
            if (line_block_full(reader) && !reader.fixed_size) reader.fixed_size = !contents_kept(job);
            // A whole piece (256 KiB) is the work up to the next read of the
            // clock: where the block's pages are 4 KiB, it faults in 64
            // fresh ones (0.2 to 0.6 ms where the host took the memory back).
            // A short one (the end of the file) counts by its size, so a
            // small file still loads in one step.
            const size_t read_before = reader.end;
            scan_read_piece(reader);
            allowance.charge(static_cast<int32_t>(1 + (reader.end - read_before) / piece_unit_bytes));
            if (reader.ended && (job.file != nullptr || reader.cut_short)) {
                // The file is read to its end: it is closed at once, so a
                // writer may replace it while its lines are parsed. A read
                // error, a file written in place meanwhile, or a file that
                // outgrew the block, which did not grow, gave only part of
                // one version: such a load is dropped whole.
                const bool read_whole =
                    !reader.cut_short && (job.file == nullptr || (!std::ferror(job.file) && contents_kept(job)));
                close_file(job);
                if (!read_whole) return false;
            }
            continue;
        }
        allowance.charge(scan_last_line(reader, count_line));
        if (!size_snapshot_tables(job.build, counts)) return false;
        job.stage = load_stage::lines;
        return true;
    }
}

// Table `which` (0 to 4) of `build`: its records and its bytes, and the
// size of one record.
struct table_memory {
    char* records;
    size_t bytes;
    size_t used;  // bytes of the records filled so far
    size_t record_size;
};
template <class Record>
table_memory memory_of(const record_table<Record>& table) {
    return table_memory{reinterpret_cast<char*>(table.records), bytes_of(table),
                        sizeof(Record) * static_cast<size_t>(table.count), sizeof(Record)};
}
table_memory table_of(const snapshot_build& build, int32_t which) {
    switch (which) {
        case 0: return memory_of(build.grants);
        case 1: return memory_of(build.exclusion_runs);
        case 2: return memory_of(build.rules);
        case 3: return memory_of(build.key_topics_table);
        default: return memory_of(build.key_list);
    }
}

// Touches, a big unit each, the large pages of the large tables that the
// next `lines` lines may fill (a line fills at most one record of one
// table) and no line touched yet; false when the step's work is done
// first. The lines then never fault in a fresh large page themselves.
bool touch_table_pages(snapshot_load_job& job, int32_t lines, step_allowance& allowance) {
    for (int32_t which = 0; which < built_tables; ++which) {
        const table_memory table = table_of(job.build, which);
        if (table.records == nullptr || table.bytes < large_block_min) continue;
        if (!touch_large_pages(table.records, table.bytes, table.used,
                               table.used + table.record_size * static_cast<size_t>(lines),
                               job.table_pages_touched[which], allowance)) {
            return false;
        }
    }
    return true;
}

// Parses lines from the block until the last or the step's work is done (a
// unit a line and one more for every line_unit_bytes of it). Before each
// batch of lines (those up to the next read of the clock), the large pages
// of the tables it may fill are touched, each a big unit: a fresh huge page
// is zeroed whole at its first touch (milliseconds where the host took the
// memory back).
void step_lines(snapshot_load_job& job, step_allowance& allowance) {
    line_reader& reader = job.reader;
    snapshot_build& build = job.build;
    for (;;) {
        // A batch is at most the units between two reads of the clock.
        if (!touch_table_pages(job, units_between_clock_reads, allowance)) return;
        const int32_t room = allowance.available();
        if (room == 0) return;
        int32_t units = 0;
        while (units < room) {
            size_t length = 0;
            if (char* line = split_line(reader)) {
                // Split by the count: the parse finds its end.
                if (build.line < INT32_MAX) ++build.line;
                const char* end = parse_snapshot_line(build, line);
                pass_split_line(reader, end);
                length = static_cast<size_t>(end - line);
            } else if (char* read = read_line(reader, &length)) {
                if (build.line < INT32_MAX) ++build.line;
                parse_snapshot_line(build, read);
            } else {
                allowance.charge(units);
                // The block holds the records' texts from here on.
                build.table_text = take_line_block(reader);
                release_line_buffer(reader);
                job.stage = load_stage::grants_index;
                job.position = 0;
                return;
            }
            units += units_of_bytes(length);
        }
        allowance.charge(units);
    }
}

// Indexes the next records of `records` into `index` (prepared at the
// first range); true once all are indexed.
template <class Record>
bool step_index(snapshot_load_job& job, username_index& index, const record_table<Record>& table,
                const char* texts, step_allowance& allowance) {
    // A new load's indexes start without slots: sized once for the table.
    if (job.position == 0 && index.slots == nullptr) {
        prepare_username_index(index, table.count);
        job.slots_touched = 0;
    }
    // The inserts land all over the slots, so the first few hundred would
    // fault in every page of a fresh array within one step (tens of
    // milliseconds for a million records where the host takes freed memory
    // back); the pages are touched first instead, page_touch_units a 4 KiB
    // page (a fresh one costs a fault of several microseconds there).
    // The first touch of each large page is a big unit of its own.
    if (job.position == 0 && index.slots != nullptr) {
        constexpr size_t page = 4096;
        const size_t bytes = sizeof(username_slot) * index.capacity;
        char* const slots = reinterpret_cast<char*>(index.slots);
        while (job.slots_touched < bytes) {
            const size_t piece = bytes - job.slots_touched < page ? bytes - job.slots_touched : page;
            char* const at = slots + job.slots_touched;
            const auto clear = [at, piece] { std::memset(at, 0, piece); };
            if (bytes >= large_block_min && reinterpret_cast<uintptr_t>(at) % large_block_unit < page) {
                if (!allowance.big(clear)) return false;
            } else {
                if (allowance.take_range(page_touch_units) == 0) return false;
                clear();
            }
            job.slots_touched += piece;
        }
    }
    while (job.position < table.count) {
        const int32_t range = allowance.take_range(table.count - job.position);
        if (range == 0) return false;
        index_usernames_between(index, table.records, texts, job.position, job.position + range);
        job.position += range;
    }
    job.position = 0;
    return true;
}

// The key list is compared when the load has a TS mark (else the list in
// force stays) and there is a list in force to compare with.
bool compares_keys(const snapshot_load_job& job, const permission_snapshot& in_force) {
    return job.compare_keys && job.build.has_ts_mark && in_force.key_list_loaded;
}

// One of the passes over the X lines, a range of them at a time, in file
// order or, with `last_first`, from the last line to the first (`position`
// counts the lines passed either way); true once it covered them all.
bool step_exclusion_pass(snapshot_load_job& job, void (*pass)(snapshot_build&, int32_t, int32_t), bool last_first,
                         step_allowance& allowance) {
    const int32_t lines = job.build.exclusion_runs.count;
    while (job.position < lines) {
        const int32_t range = allowance.take_range(lines - job.position);
        if (range == 0) return false;
        if (last_first) {
            pass(job.build, lines - job.position - range, lines - job.position);
        } else {
            pass(job.build, job.position, job.position + range);
        }
        job.position += range;
    }
    job.position = 0;
    return true;
}

// One step's work after the lines, stage by stage.
void step_finish(snapshot_load_job& job, const permission_snapshot& in_force, step_allowance& allowance) {
    snapshot_build& build = job.build;
    const char* texts = build.table_text != nullptr ? build.table_text->bytes : nullptr;
    for (;;) {
        switch (job.stage) {
            case load_stage::grants_index:
                if (!step_index(job, build.grants_index, build.grants, texts, allowance)) return;
                job.stage = load_stage::exclusion_owners;
                break;
            case load_stage::exclusion_owners:
                if (!step_exclusion_pass(job, find_exclusion_owners, false, allowance)) return;
                job.stage = load_stage::exclusion_counts;
                break;
            case load_stage::exclusion_counts:
                if (!step_exclusion_pass(job, clear_exclusion_counts, false, allowance)) return;
                job.stage = load_stage::exclusion_chains;
                break;
            case load_stage::exclusion_chains:
                if (!step_exclusion_pass(job, chain_exclusion_runs, true, allowance)) return;
                job.stage = load_stage::key_topics_index;
                break;
            case load_stage::key_topics_index:
                if (!step_index(job, build.key_topics_index, build.key_topics_table, texts, allowance)) return;
                job.stage = compares_keys(job, in_force) ? load_stage::key_index : load_stage::ready;
                break;
            case load_stage::key_index: {
                const int32_t from = job.position;
                const bool indexed = step_index(job, job.key_index, build.key_list, texts, allowance);
                const int32_t to = indexed ? build.key_list.count : job.position;
                for (int32_t i = from; i < to; ++i) job.named_keys += build.key_list.records[i].username != no_text;
                if (!indexed) return;
                // No username held twice: the comparison may go by position.
                job.unique_names = username_index_usable(job.key_index) && job.key_index.used == job.named_keys;
                job.stage = load_stage::key_comparison;
                break;
            }
            case load_stage::key_comparison: {
                const record_table<credential_key>& old_keys = in_force.key_list;
                const char* old_texts = in_force.key_text != nullptr ? in_force.key_text->bytes : nullptr;
                while (job.position < old_keys.count) {
                    const int32_t range = allowance.take_range(old_keys.count - job.position);
                    if (range == 0) return;
                    report_changed_keys_between(old_keys, old_texts, build.key_list, texts, job.key_index,
                                                job.unique_names, job.position, job.position + range, job.revoked);
                    job.position += range;
                }
                job.position = 0;
                job.stage = load_stage::ready;
                break;
            }
            default:
                return;
        }
    }
}

void fail_job(snapshot_load_job& job) {
    close_file(job);
    release_build(job);
    release_username_index(job.key_index);
    string_list_release(job.revoked);
    job.stage = load_stage::idle;
}

template <class Record>
void retire_table(record_table<Record>& from, record_table<Record>& to) {
    to = from;
    from = record_table<Record>{};
}

}  // namespace

bool begin_snapshot_load(snapshot_load_job& job, const char* path, bool compare_keys,
                         const parse_observer* observer) {
    if (path == nullptr) return false;
    // Bytes as they are, so every platform parses the same bytes: the parser
    // already takes a carriage return as a separator, and Windows text mode
    // would end the file at the first Ctrl-Z byte. The writer may rename a
    // new version over the file while this load reads it. Anything but a
    // regular file at the path (a FIFO, a directory) cannot be opened.
    std::FILE* file = open_replaceable_regular_file(path);
    if (file == nullptr) return false;
    start_job(job, compare_keys, observer);
    job.file = file;
    job.path = path;
    job.version = file_version{};
    if (!read_open_file_version(file, &job.version)) job.version.size = -1;
    // The block is sized by the size of the file as opened; records name
    // their texts by 32-bit offsets in it, so a larger file is not loaded
    // (the job breaks). A block that cannot be had breaks it too.
    job.reader = line_reader{};
    const size_t expected = job.version.size > 0 ? static_cast<size_t>(job.version.size) : 0;
    job.broken = !open_line_buffer(job.reader, file, expected);
    job.build.table_text = job.reader.block;
    return true;
}

void begin_snapshot_load_text(snapshot_load_job& job, const char* text, size_t length, bool compare_keys,
                              const parse_observer* observer) {
    start_job(job, compare_keys, observer);
    job.file = nullptr;
    job.path = nullptr;
    job.version = file_version{};
    job.version.size = -1;
    job.reader = line_reader{};
    job.broken = !open_text_line_buffer(job.reader, text, length);
    job.build.table_text = job.reader.block;
}

load_progress step_snapshot_load(snapshot_load_job& job, const permission_snapshot& in_force,
                                 const load_budget& budget) {
    if (job.stage == load_stage::ready) return load_progress::ready;
    if (!snapshot_load_running(job)) return load_progress::failed;
    if (job.broken) {
        fail_job(job);
        return load_progress::failed;
    }
    const uint64_t start = system_tick_us();
    const long failed_before = failed_allocations_of_this_thread();
    step_allowance allowance(budget, job.big_units);
    bool going = true;
    if (job.stage == load_stage::reading) going = step_reading(job, allowance);
    if (going && job.stage == load_stage::lines) step_lines(job, allowance);
    if (going && job.stage != load_stage::reading && job.stage != load_stage::lines) {
        step_finish(job, in_force, allowance);
    }
    // Any allocation that failed left a record, an index or a revocation
    // out: such a load is never put in force.
    if (failed_allocations_of_this_thread() != failed_before) going = false;
    const uint64_t took = system_tick_us() - start;
    job.step_microseconds += took;
    if (took > job.longest_step_microseconds) job.longest_step_microseconds = took;
    if (job.steps < INT32_MAX) ++job.steps;
    if (!going) {
        fail_job(job);
        return load_progress::failed;
    }
    return job.stage == load_stage::ready ? load_progress::ready : load_progress::working;
}

void swap_snapshot_load(snapshot_load_job& job, permission_snapshot& snapshot, string_list& revoked) {
    snapshot_build& build = job.build;
    retired_snapshot& retired = job.retired;
    // The tables move whole: the ones in force to be freed, the built ones
    // in force.
    static_cast<snapshot_tables&>(retired) = snapshot;
    static_cast<snapshot_tables&>(snapshot) = build;
    if (build.has_ts_mark) {
        retire_table(snapshot.key_list, retired.key_list);
        retired.key_text = snapshot.key_text;
        snapshot.key_list = build.key_list;
        // The key list holds the load's block too.
        snapshot.key_text = build.table_text;
        if (build.table_text != nullptr) ++build.table_text->holders;
        snapshot.key_list_loaded = true;
    } else {
        // Without a TS mark the writer did not finish its key section: the
        // key list in force stays and nobody is revoked. The new list's
        // records hold no block.
        retired.key_list = build.key_list;
        retired.key_text = nullptr;
    }
    // Nothing looks names up in the key list after the comparison.
    retired.key_index = job.key_index;
    job.key_index = username_index{};
    build = snapshot_build{};

    string_list_release(revoked);
    revoked = job.revoked;
    job.revoked = string_list{};
    job.stage = load_stage::releasing;
}

bool release_retired_snapshot(snapshot_load_job& job, const load_budget& budget, bool after_other_work) {
    if (job.stage != load_stage::releasing) return job.stage == load_stage::idle;
    retired_snapshot& retired = job.retired;
    step_allowance allowance(budget, job.big_units, after_other_work);
    // One block at a time, biggest first; each is freed whole. A large one
    // is a big unit (giving back tens of MiB takes milliseconds), a small
    // one a unit. The tables and the key list each drop their hold on their
    // text block: the block goes with the last of them (the key list in
    // force may still hold the tables' block when the new load had no TS
    // mark).
    for (;;) {
        int freed = 0;
        if ((freed = release_one(retired.table_text, allowance)) == 0 &&
            (freed = release_one(retired.key_text, allowance)) == 0 &&
            (freed = release_one(retired.grants, allowance)) == 0 &&
            (freed = release_one(retired.exclusion_runs, allowance)) == 0 &&
            (freed = release_one(retired.key_list, allowance)) == 0 &&
            (freed = release_one(retired.grants_index, allowance)) == 0 &&
            (freed = release_one(retired.key_topics_table, allowance)) == 0 &&
            (freed = release_one(retired.key_topics_index, allowance)) == 0 &&
            (freed = release_one(retired.rules, allowance)) == 0 &&
            (freed = release_one(retired.key_index, allowance)) == 0) {
            retired = retired_snapshot{};
            job.stage = load_stage::idle;
            return true;
        }
        if (freed < 0) return false;
    }
}

void abandon_snapshot_load(snapshot_load_job& job) {
    if (snapshot_load_running(job)) fail_job(job);
    if (job.stage == load_stage::releasing) {
        while (!release_retired_snapshot(job, unlimited_load_budget, false)) {
        }
    }
    job.stage = load_stage::idle;
}

}  // namespace bx
