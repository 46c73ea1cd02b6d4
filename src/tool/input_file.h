// Opening and reading the files the tool is given: a snapshot, a requests
// file or a broker configuration. Each is read from the start to its end
// once, so a pipe (a shell's process substitution, a FIFO) gives the same
// answer as a regular file of its bytes; a folder, a device (such as the
// endless /dev/zero) or a socket is refused before a byte is read.
#pragma once

#include <cstdio>
#include <string>

namespace bx_tool {

// The file opened for reading in binary mode; null with `error` ("PATH:
// why") when it is missing, cannot be opened, or is a folder, a device or
// a socket.
std::FILE* open_input_file(const std::string& path, std::string& error);
// The whole file in `text`; false with `error` as above, or when a read
// fails.
bool read_input_file(const std::string& path, std::string& text, std::string& error);

}  // namespace bx_tool
