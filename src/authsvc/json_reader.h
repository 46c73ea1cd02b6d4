// Reading one string value out of a JSON text by key, without parsing the
// whole document and without unescaping. Pure functions.
#pragma once

namespace bx {

// The first character of the first string value of `key` (right after its
// opening quote), or null.
const char* json_find_value(const char* text, const char* key);
// A heap copy of that value up to the next double quote, or null (also when
// the value has no closing quote). The caller frees it with mem_free.
char* json_copy_string(const char* text, const char* key);

}  // namespace bx
