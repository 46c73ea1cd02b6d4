// Small text helpers shared by every module: bounded copies into fixed-size
// fields, prefix tests, and integer reading in the manner of atoi without
// overflow, and a hash for name tables. Pure functions, no state.
#pragma once

#include <cstddef>
#include <cstdint>

namespace bx {

// Copies at most size - 1 bytes of `source` into `dest` and always ends it
// with a NUL. A null source gives an empty text. REQUIRES: size >= 1.
void copy_text(char* dest, size_t size, const char* source);

template <size_t N>
void copy_text(char (&dest)[N], const char* source) {
    copy_text(dest, N, source);
}

// Whether `text` begins with `prefix` (byte for byte). Null text: false.
bool starts_with(const char* text, const char* prefix);

// Reads a decimal integer as atoi does (leading white space, one optional
// sign, digits up to the first non-digit, no digits give 0). Values beyond
// the 32-bit range saturate instead of overflowing; *out_of_range (when
// given) tells whether that happened.
int32_t read_decimal(const char* text, bool* out_of_range = nullptr);

// A hash of the text up to its NUL, for hash tables keyed by names; every
// bit of it is mixed, the low ones too.
uint32_t hash_text(const char* text);

}  // namespace bx
