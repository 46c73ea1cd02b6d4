// The steps of one access decision, in the words an operator reads: the
// client, the family the topic fell into, the grant and feature questions
// with the snapshot record that answered, and the rule that decided. The
// decision records them only when given a recorder, so a check that records
// nothing pays one null test per step. Pure values and functions; no lock.
#pragma once

#include <cstddef>
#include <cstdint>

namespace bx {

enum class step_kind : uint8_t {
    client,            // who asks: no session, logged in, plugin key, sids
    family,            // the part of the topic tree the topic fell into
    guard,             // a guard that refused the topic before any family
    key_topics,        // a plugin-key user's topic list
    access_rule,       // the access rule that matched, or none
    protected_prefix,  // a protected prefix that fenced the topic
    grant,             // a grant name asked of the snapshot
    answer,            // what answered a grant question
    feature,           // a feature asked of the session
    rule,              // the fixed rule that decided
};

// The snapshot record a step names: its letter, its line in the file, its
// place in its table and the item of its list. Line 0: not known to the
// decision (an X line is found from record and item by whoever parsed the
// file with an observer).
struct record_location {
    char letter;       // 0: no record
    int32_t line;
    int32_t record;
    int32_t item;      // -1: the record as a whole
};

// The most texts one step's words are filled with.
inline constexpr int32_t max_step_texts = 4;

struct decision_step {
    step_kind kind;
    const char* words;       // valid only during the recorder's call
    record_location where;
    // The same words in their parts, for a writer that must tell the
    // system's own text from what came from outside: `form` is the step's
    // fixed text, static; in it each "%s" stands for the next of `texts`
    // that the system wrote itself (a word such as "allow"), each "%q" for
    // one that came from outside it (a username, a client's topic id or
    // sid, a server identity, a grant name filled from topic levels, a text
    // of the snapshot file or of the options). Null `form`: only `words`.
    const char* form;
    const char* const* texts;  // `text_count` texts, valid as `words` is
    int32_t text_count;
};

// Receives every step in the order the decision takes it. It may run while
// the snapshot is held still (inside a snapshot question), so it must not
// take a lock or call the broker; it copies what it keeps.
struct step_recorder {
    void (*record)(void* context, const decision_step& step);
    void* context;
};

// The name of a step's kind, as the tool's JSON output gives it.
const char* step_kind_name(step_kind kind);

// One step as a line of text: its words and, when a record took part, the
// place of that record ("FILE:LINE") and the line's text when known. Writes
// at most `size` - 1 bytes and a NUL; returns the length written.
size_t describe_step(const decision_step& step, const char* file_name, const char* line_text, char* out,
                     size_t size);

}  // namespace bx
