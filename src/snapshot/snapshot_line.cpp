// Parsing of one snapshot line into a load in progress: the record kind by
// the line's first bytes, then its tokens, split in place in the load's
// text block and named by their offsets there. Runs under snapshot_lock
// with the load that owns the build.
#include <bit>
#include <cstdint>
#include <cstring>

#include "snapshot/snapshot_build.h"
#include "util/alloc.h"
#include "util/grow_array.h"
#include "util/text.h"
#include "util/tokens.h"

namespace bx {
namespace {

void report_ignored(const snapshot_build& build, int32_t line, line_problem problem) {
    if (build.observer != nullptr) build.observer->line_ignored(build.observer->context, line, problem);
}

// Grows `table` by one zeroed record; null when it cannot grow. A load sizes
// its tables from the counted lines first, so this never grows one then;
// the array's bytes are not zeroed, so the record is cleared here.
template <class Record>
Record* add_record(record_table<Record>& table) {
    if (table.count >= table.capacity) {
        if (table.count == INT32_MAX || !grow_large_array(table.records, table.capacity, table.count + 1)) {
            return nullptr;
        }
    }
    Record* record = &table.records[table.count++];
    *record = Record{};
    return record;
}

// The tokens of the rest of a line, split in place: a NUL ends each token.
// The first few tokens' places are kept; the places of later ones are found
// again by walking from the last kept one.
struct line_tokens {
    static constexpr int32_t kept = 16;
    char* starts[kept];
    char* ends[kept];
    char* line_end;  // the NUL that ends the line's text
    int32_t count;
};

// The first byte at or after `at` that is not above the space: a
// separator, the NUL that ends the line, or a control byte. Bytes above the
// space are token text, so the search takes a machine word at a time; the
// line reader leaves readable bytes behind every line's NUL for it.
char* skip_text(char* at) {
    if constexpr (std::endian::native == std::endian::little) {
        constexpr uint64_t ones = 0x0101010101010101ULL;
        for (;;) {
            uint64_t word = 0;
            std::memcpy(&word, at, sizeof word);
            // The lowest byte below 0x21 sets its high bit here; bytes above
            // it may be flagged wrongly, but only the lowest is used.
            const uint64_t low = (word - ones * 0x21) & ~word & (ones * 0x80);
            if (low != 0) return at + std::countr_zero(low) / 8;
            at += sizeof word;
        }
    }
    while (static_cast<unsigned char>(*at) > ' ') ++at;
    return at;
}

// REQUIRES: line_read_ahead readable bytes after the line's NUL.
void split_tokens(char* at, line_tokens& tokens) {
    tokens.count = 0;
    for (;;) {
        while (is_token_separator(*at)) ++at;
        if (*at == '\0' || tokens.count == INT32_MAX) {
            tokens.line_end = *at == '\0' ? at : at + std::strlen(at);
            return;
        }
        char* start = at;
        for (;;) {
            at = skip_text(at);
            if (*at == '\0' || is_token_separator(*at)) break;
            ++at;  // a control byte that is no separator belongs to the token
        }
        if (tokens.count < line_tokens::kept) {
            tokens.starts[tokens.count] = start;
            tokens.ends[tokens.count] = at;
        }
        ++tokens.count;
        if (*at == '\0') {
            tokens.line_end = at;
            return;
        }
        *at++ = '\0';
    }
}

// The offset of `text`, which lies in the build's block.
text_offset offset_of(const snapshot_build& build, const char* text) {
    return static_cast<text_offset>(text - build.table_text->bytes);
}

// A username and a list from one line (F and S lines): the username is the
// first token, the list the tokens after it, left where they are.
template <class Record>
Record* add_user_record(const snapshot_build& build, record_table<Record>& table, int32_t Record::*list_count,
                        const line_tokens& tokens) {
    if (tokens.count == 0) return nullptr;
    Record* record = add_record(table);
    if (record == nullptr) return nullptr;
    record->username = offset_of(build, tokens.starts[0]);
    record->*list_count = tokens.count - 1;
    return record;
}

// Notes the line of a record, or tells the observer why none was made.
template <class Record>
void note_record_line(const snapshot_build& build, Record* record, const line_tokens& tokens) {
    if (record != nullptr) {
        record->line = build.line;
    } else {
        report_ignored(build, build.line, tokens.count == 0 ? line_problem::missing_username : line_problem::no_memory);
    }
}

char* parse_grants_line(snapshot_build& build, char* rest) {
    line_tokens tokens;
    split_tokens(rest, tokens);
    note_record_line(build, add_user_record(build, build.grants, &user_grants::grant_count, tokens), tokens);
    return tokens.line_end;
}

// The line waits until the F records are indexed; the F records it may
// reach are those read before it.
char* parse_exclusions_line(snapshot_build& build, char* rest) {
    line_tokens tokens;
    split_tokens(rest, tokens);
    if (tokens.count == 0) {
        report_ignored(build, build.line, line_problem::missing_username);
    } else if (build.grants.count == 0) {
        report_ignored(build, build.line, line_problem::exclusion_without_grants);
    } else if (tokens.count >= 2) {
        exclusion_run* waiting = add_record(build.exclusion_runs);
        if (waiting == nullptr) {
            report_ignored(build, build.line, line_problem::no_memory);
        } else {
            *waiting = exclusion_run{{offset_of(build, tokens.starts[0]), tokens.count}, build.grants.count, build.line};
        }
    }
    return tokens.line_end;
}

char* parse_rule_line(snapshot_build& build, char* rest) {
    line_tokens tokens;
    split_tokens(rest, tokens);
    if (tokens.count < 3) {
        report_ignored(build, build.line, line_problem::rule_too_short);
        return tokens.line_end;
    }
    access_rule* record = add_record(build.rules);
    if (record == nullptr) {
        report_ignored(build, build.line, line_problem::no_memory);
        return tokens.line_end;
    }
    record->line = build.line;
    record->access = read_decimal(tokens.starts[0]);
    record->filter = offset_of(build, tokens.starts[1]);
    record->grant_template = offset_of(build, tokens.starts[2]);
    record->is_public = tokens.count > 3 && std::strcmp(tokens.starts[3], "public") == 0;
    return tokens.line_end;
}

char* parse_key_topics_line(snapshot_build& build, char* rest) {
    line_tokens tokens;
    split_tokens(rest, tokens);
    note_record_line(build, add_user_record(build, build.key_topics_table, &key_topics::topic_count, tokens),
                     tokens);
    return tokens.line_end;
}

char* parse_key_line(snapshot_build& build, char* rest) {
    line_tokens tokens;
    split_tokens(rest, tokens);
    if (tokens.count < 2) {
        report_ignored(build, build.line, line_problem::key_too_short);
        return tokens.line_end;
    }
    credential_key* record = add_record(build.key_list);
    if (record == nullptr) {
        report_ignored(build, build.line, line_problem::no_memory);
        return tokens.line_end;
    }
    record->line = build.line;
    if (build.observer != nullptr) build.observer->key_line_read(build.observer->context, build.line, tokens.starts[0]);
    record->username = offset_of(build, tokens.starts[0]);
    record->key = offset_of(build, tokens.starts[1]);
    return tokens.line_end;
}

}  // namespace

char* parse_snapshot_line(snapshot_build& build, char* line) {
    // A record line is its capital letter and exactly one space; anything
    // else (a tab, a blank, a lower-case letter, "#") makes it ignored. The
    // second byte is readable even when the first ends the line.
    if (line[1] == ' ') {
        char* rest = line + 2;
        switch (line[0]) {
            case 'F': return parse_grants_line(build, rest);
            case 'X': return parse_exclusions_line(build, rest);
            case 'R': return parse_rule_line(build, rest);
            case 'S': return parse_key_topics_line(build, rest);
            case 'K': return parse_key_line(build, rest);
            case '\0': return line;
            case '#':
            case '\n': return line + std::strlen(line);
            default: report_ignored(build, build.line, line_problem::not_a_record); return line + std::strlen(line);
        }
    }
    if (line[0] == '\0') return line;
    if (line[0] == '#' || line[0] == '\n') return line + std::strlen(line);
    if (line[0] == 'T' && line[1] == 'S' && line[2] == ' ') {
        build.has_ts_mark = true;
        if (build.observer != nullptr && build.observer->ts_mark_read != nullptr) {
            build.observer->ts_mark_read(build.observer->context, build.line);
        }
        return line + std::strlen(line);
    }
    report_ignored(build, build.line, line_problem::not_a_record);
    return line + std::strlen(line);
}

namespace {

template <class Record>
bool size_table(record_table<Record>& table, int32_t count) {
    if (count <= 0 || table.records != nullptr) return true;
    // Fresh pages, each touched first when a parsed line fills a record on
    // it, so their faults spread over the lines.
    table.records = static_cast<Record*>(mem_alloc_large(sizeof(Record) * static_cast<size_t>(count)));
    if (table.records == nullptr) return false;
    table.capacity = count;
    return true;
}

}  // namespace

bool size_snapshot_tables(snapshot_build& build, const snapshot_line_counts& counts) {
    return size_table(build.grants, counts.grants) && size_table(build.exclusion_runs, counts.exclusions) &&
           size_table(build.rules, counts.rules) && size_table(build.key_topics_table, counts.key_topics) &&
           size_table(build.key_list, counts.keys);
}

void find_exclusion_owners(snapshot_build& build, int32_t from, int32_t to) {
    const char* texts = build.table_text != nullptr ? build.table_text->bytes : nullptr;
    record_table<exclusion_run>& runs = build.exclusion_runs;
    // In file order, so each X line's exclusions are numbered after those
    // of the X lines of its user before it: find the F record, and keep its
    // position in place of the count of F records read before the line.
    // Meanwhile a record's first_run_plus_one counts its exclusions so far.
    for (int32_t i = from; i < to; ++i) {
        exclusion_run& waiting = runs.records[i];
        const int32_t position =
            find_username(build.grants_index, build.grants.records, texts, waiting.next_plus_one,
                          texts + waiting.tokens.first);
        waiting.next_plus_one = position;
        if (position < 0) {
            report_ignored(build, waiting.line, line_problem::exclusion_without_grants);
            continue;
        }
        user_grants& record = build.grants.records[position];
        const int32_t first = record.first_run_plus_one;
        const int32_t count = waiting.tokens.count - 1;
        record.first_run_plus_one = count > INT32_MAX - first ? INT32_MAX : first + count;
        if (build.observer != nullptr) {
            build.observer->exclusions_added(build.observer->context, waiting.line, position, first, count);
        }
    }
}

void clear_exclusion_counts(snapshot_build& build, int32_t from, int32_t to) {
    const record_table<exclusion_run>& runs = build.exclusion_runs;
    for (int32_t i = from; i < to; ++i) {
        if (runs.records[i].next_plus_one >= 0) build.grants.records[runs.records[i].next_plus_one].first_run_plus_one = 0;
    }
}

void chain_exclusion_runs(snapshot_build& build, int32_t from, int32_t to) {
    const char* texts = build.table_text != nullptr ? build.table_text->bytes : nullptr;
    // Backwards, each line's run goes in front of its record's chain, so
    // the chains come out in file order. A run takes the place of its line.
    for (int32_t i = to - 1; i >= from; --i) {
        exclusion_run& run = build.exclusion_runs.records[i];
        const int32_t position = run.next_plus_one;
        if (position < 0) {
            run = exclusion_run{{no_text, 0}, 0, run.line};
            continue;
        }
        user_grants& record = build.grants.records[position];
        run.tokens = token_run{offset_of(build, next_line_token(texts + run.tokens.first)), run.tokens.count - 1};
        run.next_plus_one = record.first_run_plus_one;
        record.first_run_plus_one = i + 1;
    }
}

void finish_snapshot_lines(snapshot_build& build) {
    const char* texts = build.table_text != nullptr ? build.table_text->bytes : nullptr;
    build_username_index(build.grants_index, build.grants.records, texts, build.grants.count);
    const int32_t lines = build.exclusion_runs.count;
    find_exclusion_owners(build, 0, lines);
    clear_exclusion_counts(build, 0, lines);
    chain_exclusion_runs(build, 0, lines);
    build_username_index(build.key_topics_index, build.key_topics_table.records, texts,
                         build.key_topics_table.count);
}

void release_tables(snapshot_tables& tables) {
    release_table_array(tables.grants);
    release_table_array(tables.rules);
    release_table_array(tables.key_topics_table);
    release_table_array(tables.exclusion_runs);
    release_username_index(tables.grants_index);
    release_username_index(tables.key_topics_index);
    release_text_block(tables.table_text);
}

void release_key_records(record_table<credential_key>& key_list, text_block*& key_text) {
    release_table_array(key_list);
    release_text_block(key_text);
}

}  // namespace bx
