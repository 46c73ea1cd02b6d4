// The tool's JSON: a small strict reader (RFC 8259 values, nesting at most
// 64 deep, strings decoded to UTF-8 with their raw text kept) and a writer
// that turns any bytes into a valid JSON string. Ordinary program code: it
// uses the standard containers and never runs inside the broker.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace bx_tool {

struct json_value {
    enum class type { null, boolean, number, string, array, object };
    type kind = type::null;
    bool boolean = false;
    std::string text;                                      // a string's decoded bytes
    std::vector<json_value> items;                         // an array's values
    std::vector<std::string> names;                        // an object's member names, in order,
    std::vector<json_value> values;                        // and their values
    std::string_view raw;                                  // the value's own text in the input
};

// Parses `input` as exactly one JSON value with white space around it.
// False with `error` set to a short description and the byte offset where
// it went wrong.
bool parse_json(std::string_view input, json_value& value, std::string& error);

// Appends `bytes` as a JSON string, as the library writes one: quotes,
// escapes for '"', '\\' and every control character below 0x20, UTF-8
// sequences as they are, and U+FFFD (as its UTF-8 bytes) for each ill-formed
// sequence, so the result is valid JSON whatever the bytes.
void append_json_string(std::string& out, std::string_view bytes);

}  // namespace bx_tool
