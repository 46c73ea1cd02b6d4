// In-place tokenizer in the manner of strtok_r over the separator set
// " \t\r\n": runs of separators count as one, and there are no empty tokens.
// Pure function over the caller's buffer.
#pragma once

namespace bx {

// The separators of snapshot lines and feature lists.
inline constexpr const char* token_separators = " \t\r\n";

// Whether `c` is one of token_separators. Every byte above the space is
// text, so the common case takes one comparison.
inline bool is_token_separator(char c) {
    const unsigned char byte = static_cast<unsigned char>(c);
    return byte <= ' ' && (byte == ' ' || byte == '\t' || byte == '\r' || byte == '\n');
}

// Returns the next token of the buffer and ends it with a NUL, or null when
// no token is left. Pass the text on the first call and null afterwards;
// `cursor` keeps the position between calls.
char* next_token(char* text, char** cursor);

}  // namespace bx
