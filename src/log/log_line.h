// log_line: one line of the plugin's log, built in a fixed buffer from
// plain words, numbers and texts that come from outside (clients, the auth
// service, files), which are quoted, escaped and cut so no client can end
// a line, forge another or make one unbounded. No heap, no lock.
#pragma once

#include <cstddef>

namespace bx {

struct log_line {
    char text[2048];
    size_t length;
};

// Starts `line` with the prefix every line of the plugin carries.
void start_log_line(log_line& line);
// Appends words of the plugin's own; cut at the buffer's end.
void append_words(log_line& line, const char* words);
// The first `count` bytes of `words`; stops early at a NUL.
void append_counted_words(log_line& line, const char* words, size_t count);
void append_format(log_line& line, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Appends `value` in double quotes: printable ASCII as it is, except '"' and
// '\' which get a backslash, and every other byte (control bytes, DEL, bytes
// of multi-byte characters) as \xNN. At most `limit` bytes go between the
// quotes; a longer text is cut there, never inside an escape, and marked
// " (cut)" after the closing quote. Near the buffer's end the text is cut
// sooner, so the closing quote and the mark always fit; with no room for
// them nothing is appended. Null: the word none, without quotes.
void append_quoted(log_line& line, const char* value, size_t limit);

// The cuts of the texts clients choose.
inline constexpr size_t topic_limit = 512;
inline constexpr size_t name_limit = 128;  // usernames, client ids, addresses, the texts of a step
inline constexpr size_t path_limit = 1024;  // the snapshot file's path

}  // namespace bx
