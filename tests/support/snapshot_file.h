// Writing snapshot files for tests: the whole text at once, with a chosen
// modification time, put in place by one rename so that a reader never
// sees a half-written file.
#pragma once

#include <cstdint>
#include <string>

namespace bx_test {

// Writes `contents` to a temporary file beside `path`, sets its modification
// time to `mtime_seconds` (since the epoch) and renames it to `path`.
// False when any step failed.
bool write_snapshot(const std::string& path, const std::string& contents, int64_t mtime_seconds);

// Renames `from` over `to`, as the snapshot's writer does; on Windows, where
// the rename is refused while a load holds the old file open, it tries
// again for up to 2 s. False when it did not succeed.
bool replace_file(const std::string& from, const std::string& to);

// Writes `contents` to a temporary file beside `path`, gives it the
// modification time of the file now at `path` to the file system's full
// resolution (as `touch -r` does) and renames it over `path`: a new file of
// the old time. False when any step failed.
bool replace_keeping_time(const std::string& path, const std::string& contents);

// A path for a test's scratch file `name` in a temporary folder of this
// process; the folder exists on return.
std::string scratch_path(const std::string& name);

}  // namespace bx_test
