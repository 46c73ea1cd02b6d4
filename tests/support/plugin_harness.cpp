// The plugin harness; see the header.
#include "support/plugin_harness.h"

#include "plugin/broker_api.h"

#include "plugin/plugin_state.h"
#include "util/alloc.h"

namespace bx_test {

int init_plugin(const option_pairs& options) {
    std::vector<mosquitto_opt> records;
    records.reserve(options.size());
    for (const auto& [key, value] : options) {
        // mosquitto_opt takes non-const char pointers, so const_cast is needed. The pointers refer
        // into `options`, which outlives the init call.
        records.push_back({const_cast<char*>(key.c_str()), const_cast<char*>(value.c_str())});
    }
    // The user data the plugin returns is discarded, and cleanup_plugin passes nullptr in its
    // place.
    void* user_data = nullptr;
    return mosquitto_auth_plugin_init(&user_data, records.data(), static_cast<int>(records.size()));
}

void cleanup_plugin() {
    mosquitto_auth_plugin_cleanup(nullptr, nullptr, 0);
    // Cleanup runs first, then the load-time state is restored and the allocation tracking is
    // reset. This way the next test's live_blocks count starts from this point.
    bx::restore_loaded_state();
    bx::alloc_testing::reset();
}

long live_blocks() { return bx::alloc_testing::live_blocks(); }

}  // namespace bx_test
