// Start-up and shut-down order: the broker functions found in the host
// executable, a network start-up failure, and a clean release.
#include <gtest/gtest.h>

#include "plugin/broker_api.h"

#include "platform/tcp.h"
#include "plugin/plugin_state.h"
#include "support/plugin_harness.h"

namespace {

using bx::g_plugin;

class InitTest : public ::testing::Test {
protected:
    // The injected network failure is switched off before cleanup, so the next test starts
    // normally; cleanup runs even after an init that returned an error.
    void TearDown() override {
        bx::set_net_startup_failure(false);
        bx_test::cleanup_plugin();
    }
    // A named server_id means init needs no network lookup of it; the snapshot path does not
    // exist, so no snapshot is read.
    bx_test::option_pairs options_{{"server_id", "0a1b2c3d"},
                                   {"snapshot_path", "/nonexistent/bx_snapshot.txt"}};
};

TEST_F(InitTest, FindsTheBrokerFunctionsInTheExecutable) {
    ASSERT_EQ(bx_test::init_plugin(options_), 0);
    // The test binary defines the broker functions itself; comparing addresses as void* shows that
    // init found them in the executable.
    EXPECT_EQ(reinterpret_cast<void*>(g_plugin.kick_client_fn),
              reinterpret_cast<void*>(&mosquitto_kick_client_by_username));
    EXPECT_EQ(reinterpret_cast<void*>(g_plugin.client_address_fn),
              reinterpret_cast<void*>(&mosquitto_client_address));
}

TEST_F(InitTest, NetworkStartFailureGivesOneAndCleanupStillReleases) {
    // The count taken before init must be matched after cleanup, so the prefix copied before the
    // failure is freed as well.
    long live = bx_test::live_blocks();
    bx::set_net_startup_failure(true);
    options_.push_back({"protected_prefix", "brixview/feed"});
    // Init gives 1 when network start-up fails.
    EXPECT_EQ(bx_test::init_plugin(options_), 1);
    EXPECT_EQ(g_plugin.options.protected_prefixes.count, 1) << "options are applied before the failure";
    bx_test::cleanup_plugin();
    EXPECT_EQ(bx_test::live_blocks(), live);
}

TEST_F(InitTest, CleanupLeavesNoHeapBlock) {
    long live = bx_test::live_blocks();
    options_.push_back({"protected_prefix", "x"});
    ASSERT_EQ(bx_test::init_plugin(options_), 0);
    bx_test::cleanup_plugin();
    EXPECT_EQ(bx_test::live_blocks(), live);
}

}  // namespace
