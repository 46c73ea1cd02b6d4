// Parsing of one snapshot line into a load in progress: the record kind by
// the line's first bytes, then its tokens, copied into the load's text
// arenas. Runs under snapshot_lock with the load that owns the build.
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

// Grows `table` by one zeroed record; null when it cannot grow. The array
// is not zeroed as it grows, and a reload refills the previous load's
// array, so the record is cleared here.
template <class Record>
Record* add_record(record_table<Record>& table) {
    if (table.count == INT32_MAX) return nullptr;
    if (!grow_large_array(table.records, table.capacity, table.count + 1)) return nullptr;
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
    char* last_end;  // one past the last token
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
    tokens.last_end = nullptr;
    for (;;) {
        while (is_token_separator(*at)) ++at;
        if (*at == '\0' || tokens.count == INT32_MAX) return;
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
        tokens.last_end = at;
        ++tokens.count;
        if (*at == '\0') return;
        *at++ = '\0';
    }
}

// The token after `token` in a copy of a line's tokens. Between two tokens
// lie the NUL that ended the first and maybe more separators; a line's text
// holds no other NUL.
char* next_copied_token(char* token) {
    char* at = token + std::strlen(token) + 1;
    while (is_token_separator(*at)) ++at;
    return at;
}

// Token `k` inside a copy of the line that begins at token `from`, given
// token k - 1 inside it.
char* token_in_copy(const line_tokens& tokens, int32_t from, char* copy, int32_t k, char* previous) {
    if (k < line_tokens::kept) return copy + (tokens.starts[k] - tokens.starts[from]);
    return next_copied_token(previous);
}

// One copy of tokens `from` to the last, and the separators between them:
// a line's texts cost one carve and one copy. Null when memory is short.
char* copy_tokens(text_arena& arena, const line_tokens& tokens, int32_t from) {
    return arena_copy(arena, tokens.starts[from], static_cast<size_t>(tokens.last_end - tokens.starts[from]));
}

// Puts tokens `from` to the last, copied to `copy`, into `list`, whose item
// array has room for them after its items.
void take_tokens(string_list& list, const line_tokens& tokens, int32_t from, char* copy) {
    char* token = copy;
    for (int32_t k = from; k < tokens.count && list.count < list.capacity; ++k) {
        if (k > from) token = token_in_copy(tokens, from, copy, k, token);
        list.items[list.count++] = token;
    }
}

// A username and a list from one line (F and S lines): the username is the
// first token, the list the others, with an item array sized to fit. What
// cannot be copied stays absent.
template <class Record>
Record* add_user_record(text_arena& arena, record_table<Record>& table, string_list Record::*list,
                        const line_tokens& tokens) {
    if (tokens.count == 0) return nullptr;
    Record* record = add_record(table);
    if (record == nullptr) return nullptr;
    char* text = copy_tokens(arena, tokens, 0);
    if (text == nullptr) return record;
    record->username = text;
    if (tokens.count > 1) {
        string_list& items = record->*list;
        items.items = arena_pointers(arena, static_cast<size_t>(tokens.count - 1));
        if (items.items == nullptr) return record;
        items.capacity = tokens.count - 1;
        take_tokens(items, tokens, 1, token_in_copy(tokens, 0, text, 1, text));
    }
    return record;
}

// Adds `count` copied tokens, the first at `first`, to a list that may hold
// items already (the exclusions of several X lines), in a new item array.
void append_copied_tokens(text_arena& arena, string_list& list, char* first, int32_t count) {
    if (count <= 0 || list.count > INT32_MAX - count) return;
    if (list.capacity - list.count < count) {
        // The first X line of a user sizes the array to fit; later ones
        // double it, so many X lines of one user stay linear. An old array
        // stays in the arena until the load is released.
        int64_t wanted = list.capacity == 0 ? count : list.capacity;
        while (wanted < static_cast<int64_t>(list.count) + count) wanted *= 2;
        if (wanted > INT32_MAX) wanted = static_cast<int64_t>(list.count) + count;
        char** items = arena_pointers(arena, static_cast<size_t>(wanted));
        if (items == nullptr) return;
        for (int32_t i = 0; i < list.count; ++i) items[i] = list.items[i];
        list.items = items;
        list.capacity = static_cast<int32_t>(wanted);
    }
    char* token = first;
    for (int32_t k = 0; k < count; ++k) {
        if (k > 0) token = next_copied_token(token);
        list.items[list.count++] = token;
    }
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

void parse_grants_line(snapshot_build& build, char* rest) {
    line_tokens tokens;
    split_tokens(rest, tokens);
    note_record_line(build, add_user_record(build.table_texts, build.grants, &user_grants::grants, tokens), tokens);
}

// The line waits with a copy of its tokens until the F records are indexed;
// the F records it may reach are those read before it.
void parse_exclusions_line(snapshot_build& build, char* rest) {
    line_tokens tokens;
    split_tokens(rest, tokens);
    if (tokens.count == 0) return report_ignored(build, build.line, line_problem::missing_username);
    if (build.grants.count == 0) return report_ignored(build, build.line, line_problem::exclusion_without_grants);
    if (tokens.count < 2) return;
    char* text = copy_tokens(build.table_texts, tokens, 0);
    waiting_exclusions* waiting = text != nullptr ? add_record(build.exclusions) : nullptr;
    if (waiting == nullptr) return report_ignored(build, build.line, line_problem::no_memory);
    *waiting = waiting_exclusions{text, tokens.count, build.grants.count, build.line};
}

void parse_rule_line(snapshot_build& build, char* rest) {
    line_tokens tokens;
    split_tokens(rest, tokens);
    if (tokens.count < 3) return report_ignored(build, build.line, line_problem::rule_too_short);
    access_rule* record = add_record(build.rules);
    if (record == nullptr) return report_ignored(build, build.line, line_problem::no_memory);
    record->line = build.line;
    record->access = read_decimal(tokens.starts[0]);
    // The filter and the template in one copy.
    char* text = arena_copy(build.table_texts, tokens.starts[1],
                            static_cast<size_t>(tokens.ends[2] - tokens.starts[1]));
    if (text != nullptr) {
        record->filter = text;
        record->grant_template = text + (tokens.starts[2] - tokens.starts[1]);
    }
    record->is_public = tokens.count > 3 && std::strcmp(tokens.starts[3], "public") == 0;
}

void parse_key_topics_line(snapshot_build& build, char* rest) {
    line_tokens tokens;
    split_tokens(rest, tokens);
    note_record_line(build, add_user_record(build.table_texts, build.key_topics_table, &key_topics::topics, tokens),
                     tokens);
}

void parse_key_line(snapshot_build& build, char* rest) {
    line_tokens tokens;
    split_tokens(rest, tokens);
    if (tokens.count < 2) return report_ignored(build, build.line, line_problem::key_too_short);
    credential_key* record = add_record(build.key_list);
    if (record == nullptr) return report_ignored(build, build.line, line_problem::no_memory);
    record->line = build.line;
    if (build.observer != nullptr) build.observer->key_line_read(build.observer->context, build.line, tokens.starts[0]);
    // The username and the key in one copy.
    char* text = arena_copy(build.key_texts, tokens.starts[0], static_cast<size_t>(tokens.ends[1] - tokens.starts[0]));
    if (text == nullptr) return;
    record->username = text;
    record->key = text + (tokens.starts[1] - tokens.starts[0]);
}

}  // namespace

void parse_snapshot_line(snapshot_build& build, char* line) {
    // A record line is its capital letter and exactly one space; anything
    // else (a tab, a blank, a lower-case letter, "#") makes it ignored.
    if (line[0] == '\0' || line[0] == '#' || line[0] == '\n') return;
    if (line[1] == ' ') {
        char* rest = line + 2;
        switch (line[0]) {
            case 'F': parse_grants_line(build, rest); return;
            case 'X': parse_exclusions_line(build, rest); return;
            case 'R': parse_rule_line(build, rest); return;
            case 'S': parse_key_topics_line(build, rest); return;
            case 'K': parse_key_line(build, rest); return;
            default: return report_ignored(build, build.line, line_problem::not_a_record);
        }
    }
    if (line[0] == 'T' && line[1] == 'S' && line[2] == ' ') {
        build.has_ts_mark = true;
        if (build.observer != nullptr && build.observer->ts_mark_read != nullptr) {
            build.observer->ts_mark_read(build.observer->context, build.line);
        }
        return;
    }
    report_ignored(build, build.line, line_problem::not_a_record);
}

void add_waiting_exclusions(snapshot_build& build, int32_t from, int32_t to) {
    for (int32_t i = from; i < to; ++i) {
        const waiting_exclusions& waiting = build.exclusions.records[i];
        const int32_t position =
            find_username(build.grants_index, build.grants.records, waiting.grants_before, waiting.text);
        if (position < 0) {
            report_ignored(build, waiting.line, line_problem::exclusion_without_grants);
            continue;
        }
        string_list& exclusions = build.grants.records[position].exclusions;
        const int32_t first = exclusions.count;
        append_copied_tokens(build.table_texts, exclusions, next_copied_token(waiting.text), waiting.count - 1);
        if (build.observer != nullptr) {
            build.observer->exclusions_added(build.observer->context, waiting.line, position, first,
                                             exclusions.count - first);
        }
    }
}

void finish_snapshot_lines(snapshot_build& build) {
    build_username_index(build.grants_index, build.grants.records, build.grants.count);
    add_waiting_exclusions(build, 0, build.exclusions.count);
    release_table_array(build.exclusions);
    build_username_index(build.key_topics_index, build.key_topics_table.records, build.key_topics_table.count);
}

void release_tables(record_table<user_grants>& grants, record_table<access_rule>& rules,
                    record_table<key_topics>& key_topics_table, username_index& grants_index,
                    username_index& key_topics_index, text_arena& table_texts) {
    // The records' texts and item arrays all live in the arena.
    release_table_array(grants);
    release_table_array(rules);
    release_table_array(key_topics_table);
    release_username_index(grants_index);
    release_username_index(key_topics_index);
    release_text_arena(table_texts);
}

void release_key_records(record_table<credential_key>& key_list, text_arena& key_texts) {
    release_table_array(key_list);
    release_text_arena(key_texts);
}

}  // namespace bx
