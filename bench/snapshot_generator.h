// The benchmarks' generated snapshot file: per user an F line with four
// patterns and a K line; every fourth user an X line, every tenth an S line
// for a plugin key, every hundredth an R line; a TS mark at the end.
#pragma once

namespace bx_bench {

// The username of user `number`, as the generated file spells it.
void generated_username(long number, char (&name)[32]);

// Writes about `lines` lines to `path`. The first `changed_keys` users get
// the key of `version`, every other user the key of version 0, so two files
// of different versions revoke exactly those users. Returns the number of
// lines written, 0 when the file could not be written.
long write_generated_snapshot(const char* path, long lines, long changed_keys = 0, int version = 0);

}  // namespace bx_bench
