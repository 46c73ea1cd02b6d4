// Init in an executable that exports neither broker function: both fields
// stay null and init still succeeds.
#include <gtest/gtest.h>

#include "plugin/plugin_state.h"
#include "support/plugin_harness.h"

namespace {

TEST(InitWithoutBrokerTest, BrokerFunctionsStayNull) {
    ASSERT_EQ(bx_test::init_plugin({{"server_id", "0a1b2c3d"},
                                    {"snapshot_path", "/nonexistent/bx_snapshot.txt"}}),
              0);
    EXPECT_EQ(bx::g_plugin.kick_client_fn, nullptr);
    EXPECT_EQ(bx::g_plugin.client_address_fn, nullptr);
    bx_test::cleanup_plugin();
}

}  // namespace
