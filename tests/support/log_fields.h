// Reading the plugin's log lines as a reader of the broker's log would:
// what stands outside their quoted fields, and whether a line is printable.
// No state.
#pragma once

#include <string>

namespace bx_test {

// What is left of `line` once every well-formed quoted field ("...",
// honouring backslash escapes) is taken out, each leaving `""`, with the
// mark of a field cut for its length. A quote that never closes leaves the
// rest of the line in, so its text counts as outside.
std::string outside_quotes(const std::string& line);

// True when every byte of `line` is printable ASCII (0x20 to 0x7e).
bool printable_ascii(const std::string& line);

}  // namespace bx_test
