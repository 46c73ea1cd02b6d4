// What the snapshot parser can tell about each line besides the records it
// makes: the lines it ignores and why, and where exclusions and key lines
// came from. The plugin passes no observer and pays nothing; the
// command-line tool passes one to explain and check a file. The callbacks
// run inside the load, under whatever lock the loader holds: they must not
// take a lock.
#pragma once

#include <cstdint>

namespace bx {

enum class line_problem : uint8_t {
    not_a_record,             // no record letter with one space, no "TS ", not a comment
    missing_username,         // an F, X or S line without a username
    rule_too_short,           // an R line without access, filter and template
    key_too_short,            // a K line without a user and a key
    exclusion_without_grants, // an X line with no earlier F line of its user
    no_memory,                // the record could not be stored
};

struct parse_observer {
    void (*line_ignored)(void* context, int32_t line, line_problem problem);
    // The X line `line` added `count` exclusions to F record `grants_record`
    // (its position in the table), from item `first_item` on.
    void (*exclusions_added)(void* context, int32_t line, int32_t grants_record, int32_t first_item,
                             int32_t count);
    // A K line of `username` went into the load's key list.
    void (*key_line_read)(void* context, int32_t line, const char* username);
    // The line `line` is a TS mark: the file's K lines replace the key list.
    // May be null.
    void (*ts_mark_read)(void* context, int32_t line);
    void* context;
};

}  // namespace bx
