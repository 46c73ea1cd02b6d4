// The JSON field reader over any answer text. The first byte picks one of
// the keys the plugin reads, or (above their count) takes the first line as
// the key; the rest is the answer. The found value must lie inside the text
// right after a quote, and the copy must be exactly the text up to the next
// quote.
#include <cstdlib>
#include <cstring>
#include <string>

#include "authsvc/json_reader.h"
#include "fuzz_input.h"
#include "util/alloc.h"

namespace {

const char* const plugin_keys[] = {"features", "topic_id", "scope_sid", "publish_sid", "server_id"};
constexpr size_t plugin_key_count = sizeof plugin_keys / sizeof plugin_keys[0];

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    bx_fuzz::input_reader input(data, size);
    uint8_t choice = input.take_byte();
    const std::string key = choice < plugin_key_count ? plugin_keys[choice] : input.take_until('\n').c_str();
    const std::string answer = input.take_rest().c_str();
    const char* text = answer.c_str();

    long live = bx::alloc_testing::live_blocks();
    const char* value = bx::json_find_value(text, key.c_str());
    if (value != nullptr && (value <= text || value > text + answer.size() || value[-1] != '"')) {
        std::abort();
    }
    char* copy = bx::json_copy_string(text, key.c_str());
    const char* end = value == nullptr ? nullptr : std::strchr(value, '"');
    if ((copy != nullptr) != (end != nullptr)) std::abort();
    if (copy != nullptr) {
        size_t length = static_cast<size_t>(end - value);
        if (std::strlen(copy) != length || std::memcmp(copy, value, length) != 0) std::abort();
    }
    bx::mem_free(copy);
    if (bx::alloc_testing::live_blocks() != live) std::abort();
    return 0;
}
