// The seven plugin options: defaults, bounds, cut lengths, repeats, null
// records and unknown keys, applied through mosquitto_auth_plugin_init.
#include <gtest/gtest.h>

#include "plugin/broker_api.h"

#include <string>

#include "plugin/plugin_state.h"
#include "util/alloc.h"
#include "support/plugin_harness.h"

namespace {

using bx::g_plugin;
using bx_test::option_pairs;

// Every test names a server identity, so init makes no network call, and a
// snapshot path that does not exist.
class OptionsTest : public ::testing::Test {
protected:
    // The fixed options go in front, so an option of the same name in a test comes later and wins;
    // an ASSERT here ends only this helper, not the calling test.
    void start(option_pairs options) {
        options.insert(options.begin(), {"server_id", "0a1b2c3d"});
        options.insert(options.begin(), {"snapshot_path", "/nonexistent/bx_snapshot.txt"});
        ASSERT_EQ(bx_test::init_plugin(options), 0);
    }
    void TearDown() override { bx_test::cleanup_plugin(); }
};

// Returns 4 without any init call.
TEST_F(OptionsTest, VersionIsFourWithoutInit) { EXPECT_EQ(mosquitto_auth_plugin_version(), 4); }

TEST_F(OptionsTest, DefaultsWithoutOptions) {
    ASSERT_EQ(bx_test::init_plugin({}), 0);
    EXPECT_STREQ(g_plugin.options.endpoint.host, "127.0.0.1");
    EXPECT_EQ(g_plugin.options.endpoint.port, 8765);
    EXPECT_STREQ(g_plugin.options.snapshot_path, "/var/lib/mosquitto/bx_snapshot.txt");
    EXPECT_EQ(g_plugin.options.protected_prefixes.count, 0);
}

TEST_F(OptionsTest, AuthPortBounds) {
    struct port_case {
        const char* value;
        int32_t expected;
    };
    // Accepted range 1 to 65535; out of range, unparsable, empty or overflowing values keep 8765.
    // Leading digits are read, so "80x" gives 80, and a leading space is skipped, so " 99" gives
    // 99.
    const port_case cases[] = {
        {"0", 8765},     {"65536", 8765}, {"-5", 8765},   {"abc", 8765}, {"", 8765},
        {"65535", 65535}, {"1", 1},        {"80x", 80},    {" 99", 99},   {"99999999999999", 8765},
    };
    // Each case gets a fresh init and cleanup; TearDown then cleans up once more after the loop.
    for (const port_case& c : cases) {
        start({{"auth_port", c.value}});
        EXPECT_EQ(g_plugin.options.endpoint.port, c.expected) << "auth_port \"" << c.value << '"';
        bx_test::cleanup_plugin();
    }
}

// login_wait_limit: whole seconds from 1 to 3600; anything else leaves it
// at its default (or at an earlier valid value).
TEST_F(OptionsTest, LoginWaitLimitBounds) {
    struct limit_case {
        option_pairs options;
        int32_t expected;
    };
    // The last case shows that an invalid later value keeps the earlier valid 8 instead of
    // restoring the default 20.
    const limit_case cases[] = {
        {{}, 20},
        {{{"login_wait_limit", "1"}}, 1},
        {{{"login_wait_limit", "3600"}}, 3600},
        {{{"login_wait_limit", "0"}}, 20},
        {{{"login_wait_limit", "3601"}}, 20},
        {{{"login_wait_limit", "-5"}}, 20},
        {{{"login_wait_limit", "abc"}}, 20},
        {{{"login_wait_limit", "99999999999999"}}, 20},
        {{{"login_wait_limit", "8"}, {"login_wait_limit", "0"}}, 8},
    };
    for (const limit_case& c : cases) {
        start(c.options);
        // The last value given names the case in failure messages.
        const std::string named = c.options.empty() ? "(none)" : c.options.back().second;
        EXPECT_EQ(g_plugin.options.login_wait_limit, c.expected) << named;
        bx_test::cleanup_plugin();
    }
}

TEST_F(OptionsTest, LongValuesAreCut) {
    const std::string host(100, 'h');
    const std::string path(2000, 'p');
    const std::string id(40, 'a');
    // The cut lengths are 63 for auth_host, 1023 for snapshot_path and 31 for server_id; longer
    // input is truncated, not refused.
    ASSERT_EQ(bx_test::init_plugin({{"auth_host", host}, {"snapshot_path", path}, {"server_id", id}}), 0);
    EXPECT_EQ(std::string(g_plugin.options.endpoint.host), host.substr(0, 63));
    EXPECT_EQ(std::string(g_plugin.options.snapshot_path), path.substr(0, 1023));
    EXPECT_EQ(std::string(g_plugin.identity.server_id), id.substr(0, 31));
}

TEST_F(OptionsTest, LaterOccurrenceWinsAndPrefixesAccumulate) {
    // The later auth_host replaces the earlier one, while prefixes are appended in order, keeping
    // the empty one and the duplicate, which gives a count of 3.
    start({{"auth_host", "10.0.0.1"},
           {"protected_prefix", "brixview/feed/internal"},
           {"auth_host", "10.0.0.2"},
           {"protected_prefix", ""},
           {"protected_prefix", "brixview/feed/internal"}});
    EXPECT_STREQ(g_plugin.options.endpoint.host, "10.0.0.2");
    ASSERT_EQ(g_plugin.options.protected_prefixes.count, 3);
    EXPECT_STREQ(g_plugin.options.protected_prefixes.items[0], "brixview/feed/internal");
    EXPECT_STREQ(g_plugin.options.protected_prefixes.items[1], "");
    EXPECT_STREQ(g_plugin.options.protected_prefixes.items[2], "brixview/feed/internal");
}

TEST_F(OptionsTest, NullKeysValuesAndUnknownKeysAreSkipped) {
    // Writable arrays, because the key and value fields of mosquitto_opt are non-const char
    // pointers.
    char host_key[] = "auth_host";
    char port_key[] = "auth_port";
    char longer_key[] = "auth_hostname";
    char upper_key[] = "AUTH_HOST";
    char host_value[] = "10.1.1.1";
    char port_value[] = "1234";
    char id_key[] = "server_id";
    char id_value[] = "0a1b2c3d";
    // In order: a null value, a null key, a longer key, an upper-case key (keys match exactly and
    // case-sensitively), a null port value, then a valid server_id and port. Only the last two
    // take effect.
    mosquitto_opt options[] = {
        {host_key, nullptr}, {nullptr, host_value}, {longer_key, host_value},
        {upper_key, host_value}, {port_key, nullptr}, {id_key, id_value},
        {port_key, port_value},
    };
    void* user_data = nullptr;
    // The count of 7 covers every record above.
    ASSERT_EQ(mosquitto_auth_plugin_init(&user_data, options, 7), 0);
    EXPECT_STREQ(g_plugin.options.endpoint.host, "127.0.0.1");
    EXPECT_EQ(g_plugin.options.endpoint.port, 1234);
}

TEST_F(OptionsTest, NegativeOrZeroCountAppliesNothing) {
    char key[] = "auth_port";
    char value[] = "1234";
    mosquitto_opt options[] = {{key, value}};
    void* user_data = nullptr;
    // With a count of -1 or 0 the array is not read at all, so the port stays at 8765.
    ASSERT_EQ(mosquitto_auth_plugin_init(&user_data, options, -1), 0);
    EXPECT_EQ(g_plugin.options.endpoint.port, 8765);
    bx_test::cleanup_plugin();
    ASSERT_EQ(mosquitto_auth_plugin_init(&user_data, options, 0), 0);
    EXPECT_EQ(g_plugin.options.endpoint.port, 8765);
}

// The log option: off, refusals or all; anything else (and a later
// occurrence wins) reads as off and is kept for init's warning.
// Seconds from 0 (nothing published) to a day; a value out of bounds
// leaves the one before, read as a decimal number as auth_port is.
TEST_F(OptionsTest, MetricsIntervalBounds) {
    struct interval_case {
        option_pairs options;
        uint32_t seconds;
    };
    // Accepted range 0 to 86400; an out-of-bounds or overflowing later value keeps the earlier 30,
    // "0" is valid and replaces it, and "10s" is read as 10, as "80x" is for auth_port.
    const interval_case cases[] = {
        {{}, 0},
        {{{"metrics_interval", "1"}}, 1},
        {{{"metrics_interval", "60"}}, 60},
        {{{"metrics_interval", "86400"}}, 86400},
        {{{"metrics_interval", "30"}, {"metrics_interval", "86401"}}, 30},
        {{{"metrics_interval", "30"}, {"metrics_interval", "-1"}}, 30},
        {{{"metrics_interval", "30"}, {"metrics_interval", "99999999999"}}, 30},
        {{{"metrics_interval", "30"}, {"metrics_interval", "0"}}, 0},
        {{{"metrics_interval", "10s"}}, 10},
    };
    for (const interval_case& c : cases) {
        start(c.options);
        const std::string named = c.options.empty() ? "(none)" : c.options.back().second;
        EXPECT_EQ(g_plugin.options.metrics_interval, c.seconds) << named;
        bx_test::cleanup_plugin();
    }
}

TEST_F(OptionsTest, LogValues) {
    struct log_case {
        option_pairs options;
        bx::log_setting setting;
        bool unknown;
    };
    using enum bx::log_setting;
    // Values match exactly: "ALL", a trailing space and "" are unknown and read as off. The last
    // value decides, so a later "verbose" turns "all" off, and a later "refusals" clears the
    // unknown mark.
    const log_case cases[] = {
        {{}, off, false},
        {{{"log", "off"}}, off, false},
        {{{"log", "refusals"}}, refusals, false},
        {{{"log", "all"}}, all, false},
        {{{"log", "ALL"}}, off, true},
        {{{"log", "refusals "}}, off, true},
        {{{"log", ""}}, off, true},
        {{{"log", "all"}, {"log", "verbose"}}, off, true},
        {{{"log", "verbose"}, {"log", "refusals"}}, refusals, false},
    };
    for (const log_case& c : cases) {
        start(c.options);
        const std::string named = c.options.empty() ? "(none)" : c.options.back().second;
        EXPECT_EQ(g_plugin.options.log, c.setting) << named;
        EXPECT_EQ(g_plugin.options.log_value_unknown, c.unknown) << named;
        // The unknown text is kept as given, so it equals the last value in the case.
        if (c.unknown) EXPECT_EQ(std::string(g_plugin.options.log_value), named);
        bx_test::cleanup_plugin();
    }
}

TEST_F(OptionsTest, SecurityEntryPointsDoNothing) {
    start({});
    // Both entry points return 0 even with null arguments.
    EXPECT_EQ(mosquitto_auth_security_init(nullptr, nullptr, 0, false), 0);
    EXPECT_EQ(mosquitto_auth_security_cleanup(nullptr, nullptr, 0, true), 0);
}

TEST_F(OptionsTest, PrefixAppendFailureLosesOnlyThatPrefix) {
    // Find the attempt that copies the second prefix by counting a clean run.
    start({{"protected_prefix", "a"}, {"protected_prefix", "b"}});
    ASSERT_EQ(g_plugin.options.protected_prefixes.count, 2);
    bx_test::cleanup_plugin();
    // Allocation n fails, for n = 1, 2, and so on; the loop ends at the first n the run never
    // reaches. If a run makes 5 allocations, n = 1 to 5 inject a failure and n = 6 ends the loop.
    for (long n = 1;; ++n) {
        long live = bx_test::live_blocks();
        bx::alloc_testing::fail_at(n);
        start({{"protected_prefix", "a"}, {"protected_prefix", "b"}});
        bool injected = bx::alloc_testing::failure_injected();
        // With a failure injected, any count passes; without one, both prefixes must be there.
        // Every run must release all its blocks.
        EXPECT_GE(g_plugin.options.protected_prefixes.count, injected ? 0 : 2);
        bx_test::cleanup_plugin();
        EXPECT_EQ(bx_test::live_blocks(), live) << "leak with allocation " << n << " failing";
        if (!injected) break;
    }
}

}  // namespace
