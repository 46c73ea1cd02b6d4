// A test base that runs the plugin against the loopback auth service: the
// server starts first, init points auth_port at it, and teardown checks
// that the test left no heap block behind.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "support/auth_fixture.h"
#include "support/plugin_harness.h"

namespace authsvc_test {

class service_test_base : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(server_.start());
        live_at_start_ = bx_test::live_blocks();
    }
    void TearDown() override {
        stop_plugin();
        server_.stop();
        EXPECT_EQ(bx_test::live_blocks(), live_at_start_) << "heap blocks leaked";
    }
    // Starts the plugin against the server (or `port` when given); an
    // empty `server_id` makes init fetch the identity. `extra` options are
    // added last.
    void start_plugin(const std::string& server_id = "0a1b2c3d",
                      const std::string& host = "127.0.0.1", int port = 0,
                      const bx_test::option_pairs& extra = {}) {
        if (port == 0) port = server_.port();
        bx_test::option_pairs options{{"auth_host", host},
                                      {"auth_port", std::to_string(port)},
                                      {"snapshot_path", "/nonexistent/bx_snapshot.txt"}};
        if (!server_id.empty()) options.push_back({"server_id", server_id});
        for (const auto& option : extra) options.push_back(option);
        ASSERT_FALSE(started_) << "the plugin is already running";
        ASSERT_EQ(bx_test::init_plugin(options), 0);
        started_ = true;
    }
    void stop_plugin() {
        if (started_) bx_test::cleanup_plugin();
        started_ = false;
    }

    bx_test::auth_fixture server_;
    long live_at_start_ = 0;
    bool started_ = false;
};

}  // namespace authsvc_test
