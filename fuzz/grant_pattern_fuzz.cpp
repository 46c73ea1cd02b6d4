// Grant patterns with groups: the first line is the pattern, the rest the
// name. Short patterns are checked against the plain list of every
// expansion; every pattern must leave no heap block behind.
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz_input.h"
#include "grants/grant_pattern.h"
#include "grants/reference_expansion.h"
#include "util/alloc.h"

namespace {

// Above these the plain listing gets too slow to keep the fuzzer fast.
constexpr size_t checked_pattern_length = 64;
constexpr size_t checked_expansion_count = 4096;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    bx_fuzz::input_reader input(data, size);
    // The C functions see each text up to its first NUL; so does the check.
    const std::string pattern = input.take_until('\n').c_str();
    const std::string name = input.take_rest().c_str();

    long live = bx::alloc_testing::live_blocks();
    bool matched = bx::grant_match_alternation(pattern.c_str(), name.c_str());
    bx::grant_match(pattern.c_str(), name.c_str());
    if (bx::alloc_testing::live_blocks() != live) std::abort();

    if (pattern.size() <= checked_pattern_length) {
        std::vector<std::string> expansions;
        bx_test::expand_all(pattern, "", expansions, checked_expansion_count);
        if (expansions.size() <= checked_expansion_count &&
            bx_test::reference_match(expansions, name) != matched) {
            std::abort();
        }
    }
    return 0;
}
