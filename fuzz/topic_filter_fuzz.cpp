// The topic filter matcher and the grant template filled from its
// captures: lines are the filter, the topic and the template. Matching with
// and without captures must agree, and nothing may be left allocated.
#include <cstdlib>
#include <string>

#include "acl/grant_template.h"
#include "acl/topic_filter.h"
#include "fuzz_input.h"
#include "util/alloc.h"
#include "util/string_list.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    bx_fuzz::input_reader input(data, size);
    const std::string filter = input.take_until('\n').c_str();
    const std::string topic = input.take_until('\n').c_str();
    const std::string grant_template = input.take_rest().c_str();

    long live = bx::alloc_testing::live_blocks();
    bx::string_list captures{};
    bool matched = bx::topic_filter_match(filter.c_str(), topic.c_str(), &captures);
    if (matched != bx::topic_filter_match(filter.c_str(), topic.c_str(), nullptr)) std::abort();
    char* grant_name = bx::expand_grant_template(grant_template.c_str(), captures);
    if (grant_name == nullptr) std::abort();  // memory never runs out here
    bx::mem_free(grant_name);
    bx::clear_captures(captures);
    bx::string_list_release(captures);
    if (bx::alloc_testing::live_blocks() != live) std::abort();
    return 0;
}
