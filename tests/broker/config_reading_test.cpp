// The plugin's options as `bx-auth --config` reads them, compared with what
// the real broker (Debian's, or the one BX_BROKER names) does with the same
// configuration: which plugin line each option line goes to when the file
// holds several, or an include_dir folder brings in more, and which
// configurations the broker refuses. Each configuration is started in the
// broker beside a second plugin that prints the options it is given, and read
// by the built tool; both then decide alice's subscription to a topic that
// needs the server identity, or both refuse the configuration at the same
// file and line. The cases of mosquitto 2.1's named plugins (plugin_load,
// plugin_use) run only in a 2.1 broker: 2.0 refuses those keywords.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "support/auth_fixture.h"
#include "support/broker_process.h"
#include "support/child_process.h"
#include "support/mqtt_client.h"

namespace {

using bx_test::broker_process;
using bx_test::mqtt_client;

constexpr const char* topic = "brixview/0a1b2c3d/states/line1/x";
constexpr const char* login_answer = R"({"features":"feed.private","topic_id":"alice-01"})";

struct included_file {
    const char* name;
    const char* text;
};

// Texts name {ours} (the plugin under test), {other} (the probe plugin),
// {dir} (the include_dir folder), and {base_plugin} or {base_auth}: the
// options that reach the auth service and the snapshot, as plugin_opt_* or
// auth_opt_* lines.
struct config_case {
    const char* name;
    const char* main_text;  // after the harness's own lines (listener, log, ...)
    std::vector<included_file> included;
    // Where the broker refuses the configuration: "main:LINE" (a line of
    // main_text) or "FILE:LINE" of an included file; nullptr: it starts.
    const char* refused_at;
    bool allowed;               // alice's subscription, when it starts
    const char* probe_options;  // what the other plugin is given, "key=value;" each
    bool since_2_1 = false;     // named plugins: mosquitto 2.0 refuses the keywords
};

std::string replaced(std::string text, const std::string& from, const std::string& to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// "FILE:LINE" of the broker's first "Error found at" line (the innermost
// file), with or without the quotes some releases put around it.
std::string broker_error_place(const std::string& log) {
    const std::string marker = "Error found at ";
    const size_t at = log.find(marker);
    if (at == std::string::npos) return {};
    std::string place = log.substr(at + marker.size(), log.find('\n', at) - at - marker.size());
    if (!place.empty() && place.front() == '\'') place.erase(0, 1);
    while (!place.empty() && (place.back() == '.' || place.back() == '\'' || place.back() == '\r')) place.pop_back();
    return place;
}

// The options the probe plugin printed, "key=value;" each, in order.
std::string probe_options(const std::string& log) {
    const std::string marker = "probe plugin option ";
    std::string options;
    for (const std::string& line : lines_of(log)) {
        const size_t at = line.find(marker);
        if (at != std::string::npos) options += line.substr(at + marker.size()) + ";";
    }
    return options;
}

// The version the broker's help text gives ("2.0.11"), or "".
std::string broker_version() {
    const std::string folder = bx_test::make_temp_folder("bx_version_");
    if (folder.empty()) return {};
    std::vector<std::string> command = bx_test::broker_command();
    command.push_back("-h");
    bx_test::run_to_end(command, folder + "/help.out", std::chrono::seconds(30));
    const std::string help = bx_test::read_text_file(folder + "/help.out");
    std::filesystem::remove_all(folder);
    const std::string marker = "mosquitto version ";
    const size_t at = help.find(marker);
    if (at == std::string::npos) return {};
    return help.substr(at + marker.size(), help.find('\n', at) - at - marker.size());
}

class ConfigReading : public ::testing::Test {
protected:
    void SetUp() override {
        if (bx_test::broker_runs_under_wine()) GTEST_SKIP() << "the probe plugin and the tool are Linux programs";
        service_.answer("/internal/auth", bx_test::http_reply(200, login_answer));
        ASSERT_TRUE(service_.start());
    }

    bx_test::auth_fixture service_;
};

TEST_F(ConfigReading, TheToolGivesEachOptionLineToThePluginTheBrokerGivesItTo) {
    const config_case cases[] = {
        {"an option line after an include_dir whose file loads another plugin: the plugin line before it",
         "plugin {ours}\n{base_plugin}include_dir {dir}\nplugin_opt_server_id 0a1b2c3d\n",
         {{"other.conf", "plugin {other}\nplugin_opt_probe_key other\n"}},
         nullptr, true, "probe_key=other;"},
        {"the same with auth_plugin and auth_opt_",
         "auth_plugin {ours}\n{base_auth}include_dir {dir}\nauth_opt_server_id 0a1b2c3d\n",
         {{"other.conf", "auth_plugin {other}\nauth_opt_probe_key other\n"}},
         nullptr, true, "probe_key=other;"},
        {"both option forms after either plugin keyword",
         "auth_plugin {ours}\n{base_plugin}auth_opt_server_id 0a1b2c3d\nplugin {other}\nauth_opt_probe_key other\n",
         {},
         nullptr, true, "probe_key=other;"},
        {"an option line after a later plugin line of the same file: that plugin",
         "plugin {ours}\n{base_plugin}plugin {other}\nplugin_opt_server_id 0a1b2c3d\n",
         {},
         nullptr, false, "server_id=0a1b2c3d;"},
        {"the plugin and its options in an included file",
         "include_dir {dir}\n",
         {{"bx.conf", "plugin {ours}\n{base_plugin}plugin_opt_server_id 0a1b2c3d\n"}},
         nullptr, true, ""},
        {"an option line of the main file after an include_dir that loads this plugin: the main file's plugin",
         "plugin {other}\ninclude_dir {dir}\nplugin_opt_server_id 0a1b2c3d\n",
         {{"bx.conf", "plugin {ours}\n{base_plugin}"}},
         nullptr, false, "server_id=0a1b2c3d;"},
        {"an included file with option lines and no plugin line",
         "plugin {ours}\n{base_plugin}include_dir {dir}\n",
         {{"late.conf", "plugin_opt_server_id 0a1b2c3d\n"}},
         "late.conf:1", false, ""},
        {"a second included file without a plugin line after one that loads this plugin",
         "include_dir {dir}\n",
         {{"a-bx.conf", "plugin {ours}\n{base_plugin}"},
          {"b-more.conf", "# the identity\nplugin_opt_server_id 0a1b2c3d\n"}},
         "b-more.conf:2", false, ""},
        {"main file option lines after an include_dir and no plugin line of the main file",
         "include_dir {dir}\nplugin_opt_server_id 0a1b2c3d\n",
         {{"bx.conf", "plugin {ours}\n{base_plugin}"}},
         "main:2", false, ""},
        {"an option line before the plugin line of its file",
         "auth_opt_server_id 0a1b2c3d\nauth_plugin {ours}\n{base_auth}",
         {},
         "main:1", false, ""},
        {"an included file's option line before its own plugin line, after another file's plugin",
         "include_dir {dir}\n",
         {{"a.conf", "plugin {other}\n"},
          {"b-bx.conf", "auth_opt_server_id 0a1b2c3d\nauth_plugin {ours}\n{base_auth}"}},
         "b-bx.conf:1", false, ""},
        {"auth_plugin_deny_special_chars in an included file without a plugin line",
         "plugin {ours}\n{base_plugin}plugin_opt_server_id 0a1b2c3d\ninclude_dir {dir}\n",
         {{"chars.conf", "auth_plugin_deny_special_chars false\n"}},
         "chars.conf:1", false, ""},
        {"an option line after a plugin_load line: the named plugin",
         "plugin {ours}\n{base_plugin}plugin_opt_server_id 0a1b2c3d\n"
         "plugin_load probe {other}\nplugin_opt_server_id 11111111\nplugin_use probe\n",
         {},
         nullptr, true, "server_id=11111111;", true},
        {"an option line after plugin_use: the plugin of that name again",
         "plugin_load bx {ours}\n{base_plugin}plugin {other}\nplugin_use bx\nplugin_opt_server_id 0a1b2c3d\n",
         {},
         nullptr, true, "", true},
        {"plugin_use of a name no plugin_load line loads",
         "plugin {ours}\n{base_plugin}plugin_use nobody\n",
         {},
         "main:6", false, "", true},
    };

    const std::string ours = bx_test::plugin_under_test(BX_PLUGIN_PATH);
    const bool broker_is_2_0 = broker_version().rfind("2.0.", 0) == 0;
    for (const config_case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.since_2_1 && broker_is_2_0) continue;
        broker_process broker;
        std::string error;
        ASSERT_TRUE(broker.prepare_folder(&error)) << error;
        const std::string folder = broker.folder();
        const std::string dir = folder + "/conf.d";
        const std::string snapshot = folder + "/bx_snapshot.txt";
        std::filesystem::create_directories(dir);
        std::ofstream(snapshot) << "TS 1\nF alice states.line1.*\n";
        const auto fill = [&](std::string text) {
            std::string base;
            for (const char* prefix : {"plugin_opt_", "auth_opt_"}) {
                base = std::string(prefix) + "auth_host 127.0.0.1\n" + prefix + "auth_port " +
                       std::to_string(service_.port()) + "\n" + prefix + "snapshot_path " + snapshot + "\n" + prefix +
                       "log all\n";
                text = replaced(text, prefix == std::string("plugin_opt_") ? "{base_plugin}" : "{base_auth}", base);
            }
            return replaced(replaced(replaced(text, "{ours}", ours), "{other}", BX_PROBE_PLUGIN_PATH), "{dir}", dir);
        };
        for (const included_file& file : c.included) std::ofstream(dir + "/" + file.name) << fill(file.text);
        bx_test::broker_settings settings;
        settings.extra_lines = lines_of(fill(c.main_text));
        const bool started = broker.start(settings, &error);

        // Where the case's own main lines start in the file the harness wrote.
        const std::string conf = folder + "/mosquitto.conf";
        const size_t offset = lines_of(bx_test::read_text_file(conf)).size() - settings.extra_lines.size();
        std::string refused_at;
        if (c.refused_at != nullptr) {
            const std::string place = c.refused_at;
            refused_at = place.rfind("main:", 0) == 0
                             ? conf + ":" + std::to_string(offset + std::stoul(place.substr(5)))
                             : dir + "/" + place;
        }

        const std::string output_path = folder + "/tool.out";
        const int tool_status = bx_test::run_to_end({BX_TOOL_PATH, "explain", "--config", conf, "--user", "alice",
                                                     "--login-answer", login_answer, "subscribe", topic},
                                                    output_path, std::chrono::seconds(30));
        const std::string tool_output = bx_test::read_text_file(output_path);

        if (c.refused_at != nullptr) {
            ASSERT_FALSE(started) << "the broker started";
            EXPECT_EQ(broker_error_place(error), refused_at) << error;
            EXPECT_EQ(tool_status, 2) << tool_output;
            EXPECT_EQ(tool_output.rfind("bx-auth: " + refused_at + ": ", 0), 0u) << tool_output;
            EXPECT_EQ(lines_of(tool_output).size(), 1u) << tool_output;
            continue;
        }
        ASSERT_TRUE(started) << error;
        EXPECT_EQ(probe_options(broker.log()), c.probe_options) << broker.log();
        mqtt_client alice("config-alice", bx_test::mqtt_v5);
        ASSERT_EQ(alice.connect(broker.port(), "alice", "alice-pw"), 0) << broker.log();
        const int granted = alice.subscribe(topic);
        EXPECT_EQ(granted, c.allowed ? 0 : bx_test::reason_not_authorized) << broker.log();
        EXPECT_EQ(tool_status, c.allowed ? 0 : 1) << "the tool reads the configuration unlike the broker:\n"
                                                  << tool_output;
    }
}

}  // namespace
