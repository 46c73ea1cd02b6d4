// A broker configuration file read for the plugin's options: both keyword
// forms, the section of the plugin line that loads this plugin, the files
// of an include_dir folder, the plugin line each option line belongs to, and
// the lines the broker itself would refuse.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "support/snapshot_file.h"
#include "tool/broker_config.h"
#include "tool_process.h"

namespace {

// A flat copy of the options a read produced, so each case compares plain values; the protected
// prefixes are kept only as their count.
struct read_result {
    bool ok;
    std::string error;
    std::string host;
    int port;
    std::string snapshot_path;
    std::string server_id;
    int prefixes;
};

// Writes `text` to a file called `name` through tool_test::write_file and reads it as a broker
// configuration. The fields are copied even when the read fails, and the prefix list is released
// once counted, because only the count leaves this function.
read_result read_config(const std::string& name, const std::string& text) {
    bx::plugin_options options;
    read_result result{};
    result.ok = bx_tool::read_broker_config(tool_test::write_file(name, text), options, result.error);
    result.host = options.endpoint.host;
    result.port = options.endpoint.port;
    result.snapshot_path = options.snapshot_path;
    result.server_id = options.server_id;
    result.prefixes = options.protected_prefixes.count;
    bx::string_list_release(options.protected_prefixes);
    return result;
}

TEST(BrokerConfig, BothKeywordFormsAndTheirValues) {
    for (const char* form : {"auth", "plugin"}) {
        const std::string opt = std::string(form) + "_opt_";
        read_result got = read_config(std::string("form_") + form + ".conf",
                                      "# comment\nlistener 1883\n" + std::string(form == std::string("auth") ? "auth_plugin" : "plugin") +
                                          " /usr/lib/mosquitto_bx_auth.so\r\n" + opt + "auth_host 10.0.0.9\n" + opt +
                                          "auth_port   9000\n" + opt + "snapshot_path /tmp/a b.txt\r\n" + opt +
                                          "server_id 0a1b2c3d\n" + opt + "protected_prefix p1\n" + opt +
                                          "protected_prefix p2\n" + opt + "unknown x\n");
        // ASSERT ends this test at the first form whose read fails, so the field checks below
        // never run on options from a refused read.
        ASSERT_TRUE(got.ok) << form << ": " << got.error;
        EXPECT_EQ(got.host, "10.0.0.9") << form;
        EXPECT_EQ(got.port, 9000) << form;
        // The value keeps its inner space and loses the trailing carriage return, so "/tmp/a
        // b.txt\r" reads as "/tmp/a b.txt".
        EXPECT_EQ(got.snapshot_path, "/tmp/a b.txt") << form;
        EXPECT_EQ(got.server_id, "0a1b2c3d") << form;
        // The two protected_prefix lines add up to 2, and the unknown option line neither fails
        // the read nor counts.
        EXPECT_EQ(got.prefixes, 2) << form;
    }
}

// The first plugin line loads another plugin, so its server_id 11111111 does not count. The second
// line, a Windows path ending in mosquitto_bx_auth.dll, is this plugin's line.
TEST(BrokerConfig, OnlyThisPluginsSectionCounts) {
    read_result got = read_config("sections.conf",
                                  "plugin /usr/lib/other_plugin.so\nplugin_opt_server_id 11111111\n"
                                  "plugin C:\\mosquitto\\mosquitto_bx_auth.dll\nplugin_opt_server_id 0a1b2c3d\n");
    ASSERT_TRUE(got.ok) << got.error;
    EXPECT_EQ(got.server_id, "0a1b2c3d");
    // A file with only one plugin line takes that line as this plugin's, even though its path
    // names another file.
    got = read_config("single.conf", "auth_plugin /opt/renamed.so\nauth_opt_server_id 22222222\n");
    ASSERT_TRUE(got.ok) << got.error;
    EXPECT_EQ(got.server_id, "22222222") << "a single plugin line is this plugin's";
}

// The broker splits a line at spaces and skips those before the keyword,
// so an indented plugin or option line counts; a tab does not separate.
TEST(BrokerConfig, IndentedLinesCountAsTheBrokerReadsThem) {
    // Spaces before a keyword are skipped, and several spaces may separate the keyword from its
    // value. The last line starts with a tab, so it is expected to give no prefix while the read
    // still succeeds.
    read_result got = read_config("indented.conf",
                                  "  plugin /usr/lib/mosquitto_bx_auth.so\n"
                                  "    plugin_opt_server_id 0a1b2c3d\n"
                                  " plugin_opt_snapshot_path   /tmp/indented.txt\n"
                                  "\tplugin_opt_protected_prefix p1\n");
    ASSERT_TRUE(got.ok) << got.error;
    EXPECT_EQ(got.server_id, "0a1b2c3d");
    EXPECT_EQ(got.snapshot_path, "/tmp/indented.txt");
    EXPECT_EQ(got.prefixes, 0) << "a line starting with a tab is no option line";
}

// Debian's main configuration keeps the plugin's lines in conf.d: the
// folder's *.conf files are read in the include_dir line's place, in the
// broker's order (case ignored first), and nothing else in it counts.
TEST(BrokerConfig, IncludeDirBringsInTheFolderLikeTheBroker) {
    // The folder is removed first, so files left by an earlier run in this process cannot join the
    // include.
    const std::filesystem::path folder = bx_test::scratch_path("conf.d");
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    const auto put = [&](const char* name, const std::string& text) {
        std::ofstream((folder / name).string(), std::ios::binary | std::ios::trunc) << text;
    };
    // Only b-bx-auth.conf holds this plugin's lines. The three decoy files each carry another
    // server_id, so reading notes.txt, the bare ".conf" or old.conf.bak would change the expected
    // value.
    put("b-bx-auth.conf", "plugin /usr/lib/mosquitto_bx_auth.so\nplugin_opt_server_id 0a1b2c3d\n"
                          "plugin_opt_snapshot_path /var/lib/bx.txt\nplugin_opt_protected_prefix p1\n");
    put("a-listener.conf", "listener 1883\n");
    put("notes.txt", "plugin_opt_server_id 99999999\n");
    put(".conf", "plugin_opt_server_id 88888888\n");
    put("old.conf.bak", "plugin_opt_server_id 77777777\n");
    // The main file has no plugin line of its own; the plugin line and its options come only from
    // the included folder.
    read_result got = read_config("main_with_dir.conf", "per_listener_settings false\ninclude_dir " +
                                                             folder.string() + "\n");
    ASSERT_TRUE(got.ok) << got.error;
    EXPECT_EQ(got.server_id, "0a1b2c3d");
    EXPECT_EQ(got.snapshot_path, "/var/lib/bx.txt");
    EXPECT_EQ(got.prefixes, 1);

    struct refused_case {
        const char* name;
        std::string main_text;
        const char* error;
    };
    // Adding d-nested.conf makes every later include of the folder read a file that has an
    // include_dir line of its own. That is why the first refusal names d-nested.conf:1.
    put("d-nested.conf", "include_dir " + folder.string() + "\n");
    // Each refusal is matched by a part of its message: the nested include, a subfolder that does
    // not exist, and an include_dir line with no value.
    const refused_case cases[] = {
        {"an included file may not include", "include_dir " + folder.string() + "\n",
         "d-nested.conf:1: include_dir is only valid in the main configuration file"},
        {"a folder that cannot be read", "include_dir " + folder.string() + "/missing\n",
         "cannot be read"},
        {"no folder at all", "include_dir\n", ":1: include_dir has no value"},
    };
    // The serial gives each refused case its own main file name, so no case reads a file written
    // by another.
    int serial = 0;
    for (const refused_case& c : cases) {
        got = read_config("include_refused_" + std::to_string(++serial) + ".conf", c.main_text);
        EXPECT_FALSE(got.ok) << c.name;
        EXPECT_NE(got.error.find(c.error), std::string::npos) << c.name << ": " << got.error;
    }
    std::filesystem::remove_all(folder);
}

// Each file has its own current plugin, as in the broker: an option line
// goes to the last plugin line before it in the same file, whatever an
// include_dir folder read in between loads, and an option line with no
// plugin line before it in its file is refused, naming that file and line.
TEST(BrokerConfig, AnOptionLineBelongsToThePluginLineOfItsOwnFile) {
    // Every case rebuilds this folder, so the included files of one case never meet another's.
    const std::filesystem::path folder = bx_test::scratch_path("sections.d");
    const std::string dir = folder.string();
    struct section_case {
        const char* name;
        std::string main_text;
        std::vector<std::pair<const char*, const char*>> included;
        // A null server_id marks a case the read must refuse; `error` is then a part of the
        // one-line message.
        const char* server_id;  // nullptr: refused
        const char* error;      // for a refusal: what the line says
    };
    const std::string ours = "plugin /usr/lib/mosquitto_bx_auth.so\n";
    const std::string other = "plugin /usr/lib/other.so\n";
    // The first two cases show the main file's current plugin surviving an include. In the first,
    // "ours" stays current after other.conf loads another plugin, giving 0a1b2c3d. In the second,
    // the main file's "other" stays current, so its 11111111 is not taken, and bx.conf's own
    // option supplies 0a1b2c3d.
    const section_case cases[] = {
        {"after an include_dir that loads another plugin: the main file's plugin",
         ours + "include_dir " + dir + "\nplugin_opt_server_id 0a1b2c3d\n",
         {{"other.conf", "plugin /usr/lib/other.so\nplugin_opt_server_id 11111111\n"}},
         "0a1b2c3d", nullptr},
        {"after an include_dir that loads this plugin: the main file's other plugin",
         other + "include_dir " + dir + "\nauth_opt_server_id 11111111\n",
         {{"bx.conf", "auth_plugin /usr/lib/mosquitto_bx_auth.so\nauth_opt_server_id 0a1b2c3d\n"}},
         "0a1b2c3d", nullptr},
        {"after a later plugin line of the same file: that plugin",
         ours + "plugin_opt_server_id 0a1b2c3d\n" + other + "plugin_opt_server_id 11111111\n", {},
         "0a1b2c3d", nullptr},
        {"either option form after either plugin keyword",
         "auth_plugin /usr/lib/mosquitto_bx_auth.so\nplugin_opt_server_id 0a1b2c3d\n", {}, "0a1b2c3d", nullptr},
        {"after a plugin_load line: the named plugin",
         ours + "plugin_opt_server_id 0a1b2c3d\nplugin_load other /usr/lib/other.so\nplugin_opt_server_id 11111111\n",
         {},
         "0a1b2c3d", nullptr},
        {"after plugin_use in another file: the plugin of that name",
         "plugin_load bx /usr/lib/mosquitto_bx_auth.so\nplugin /usr/lib/other.so\ninclude_dir " + dir + "\n",
         {{"use.conf", "listener 1883\nplugin_use bx\nplugin_opt_server_id 0a1b2c3d\n"}}, "0a1b2c3d", nullptr},
        {"an included file without a plugin line",
         ours + "include_dir " + dir + "\n", {{"late.conf", "\nplugin_opt_server_id 0a1b2c3d\n"}}, nullptr,
         "late.conf:2: plugin_opt_server_id comes before any plugin line of its file; the broker refuses it"},
        {"a second included file without a plugin line",
         "include_dir " + dir + "\n",
         {{"a-bx.conf", "plugin /usr/lib/mosquitto_bx_auth.so\n"}, {"B-more.conf", "auth_opt_server_id 0a1b2c3d\n"}},
         nullptr, "B-more.conf:1: auth_opt_server_id comes before any plugin line of its file"},
        {"the main file after an include_dir, without a plugin line of its own",
         "include_dir " + dir + "\nplugin_opt_server_id 0a1b2c3d\n",
         {{"bx.conf", "plugin /usr/lib/mosquitto_bx_auth.so\n"}}, nullptr,
         "main.conf:2: plugin_opt_server_id comes before any plugin line of its file"},
        {"an included file's option line before its own plugin line",
         "include_dir " + dir + "\n",
         {{"a.conf", "plugin /usr/lib/other.so\n"},
          {"b-bx.conf", "plugin_opt_server_id 0a1b2c3d\nplugin /usr/lib/mosquitto_bx_auth.so\n"}},
         nullptr, "b-bx.conf:1: plugin_opt_server_id comes before any plugin line of its file"},
        {"the first refused file in the broker's order: case ignored",
         ours + "include_dir " + dir + "\n",
         {{"B-second.conf", "plugin_opt_log all\n"}, {"a-first.conf", "plugin_opt_log all\n"}}, nullptr,
         "a-first.conf:1: plugin_opt_log comes before"},
        {"auth_plugin_deny_special_chars in a file without a plugin line",
         ours + "include_dir " + dir + "\n", {{"chars.conf", "auth_plugin_deny_special_chars false\n"}}, nullptr,
         "chars.conf:1: auth_plugin_deny_special_chars comes before any plugin line of its file"},
    };
    // Removing and recreating the folder per case clears the files written by the previous case.
    for (const section_case& c : cases) {
        std::filesystem::remove_all(folder);
        std::filesystem::create_directories(folder);
        for (const auto& [name, text] : c.included) {
            std::ofstream((folder / name).string(), std::ios::binary | std::ios::trunc) << text;
        }
        // Every case reads a file named main.conf, which is why the expected refusal of the main
        // file's own option reads "main.conf:2".
        read_result got = read_config("main.conf", c.main_text);
        if (c.server_id != nullptr) {
            ASSERT_TRUE(got.ok) << c.name << ": " << got.error;
            EXPECT_EQ(got.server_id, c.server_id) << c.name;
        } else {
            EXPECT_FALSE(got.ok) << c.name;
            EXPECT_NE(got.error.find(c.error), std::string::npos) << c.name << ": " << got.error;
            // Each refusal must be a single line, with no line feed anywhere in the message.
            EXPECT_EQ(got.error.find('\n'), std::string::npos) << c.name << ": one line";
        }
    }
    std::filesystem::remove_all(folder);
}

// Each text is written to its own numbered file. Its expected message starts at the colon after
// the file name, for example ":2: plugin_opt_server_id has no value" for an option with no value
// or with only spaces and a tab.
TEST(BrokerConfig, LinesTheBrokerRefusesAreBadInput) {
    struct refused_case {
        const char* text;
        const char* error;
    };
    const refused_case cases[] = {
        {"auth_opt_server_id 0a1b2c3d\n", ":1: auth_opt_server_id comes before any plugin line"},
        {"plugin /x/mosquitto_bx_auth.so\nplugin_opt_server_id\n", ":2: plugin_opt_server_id has no value"},
        {"plugin /x/mosquitto_bx_auth.so\nplugin_opt_server_id \t \n", ":2: plugin_opt_server_id has no value"},
        {"plugin\n", ":1: plugin has no value"},
        {"auth_plugin \n", ":1: auth_plugin has no value"},
        {"plugin_load\n", ":1: plugin_load has no value"},
        {"plugin_load bx\n", ":1: plugin_load bx has no plugin path"},
        {"plugin_load bx /x/mosquitto_bx_auth.so\nplugin_load bx /x/other.so\n",
         ":2: plugin_load names bx a second time"},
        {"plugin /x/mosquitto_bx_auth.so\nplugin_use nobody\n",
         ":2: plugin_use names nobody, which no plugin_load line"},
        {"plugin /x/mosquitto_bx_auth.so\nplugin_opt_ab 1\n", ":2: the option name plugin_opt_ab is too short"},
        {"listener 1883\n", ": no plugin or auth_plugin line"},
        {"plugin /x/a.so\nplugin /x/b.so\n", ": no plugin line loads mosquitto_bx_auth"},
    };
    int serial = 0;
    for (const refused_case& c : cases) {
        read_result got = read_config("refused_" + std::to_string(++serial) + ".conf", c.text);
        EXPECT_FALSE(got.ok) << c.text;
        EXPECT_NE(got.error.find(c.error), std::string::npos) << c.text << ": " << got.error;
    }
    // A path that cannot be opened is refused too, and the message must begin with that path
    // followed by ": ", which rfind from position 0 checks.
    bx::plugin_options options;
    std::string error;
    EXPECT_FALSE(bx_tool::read_broker_config("/nonexistent/mosquitto.conf", options, error));
    EXPECT_EQ(error.rfind("/nonexistent/mosquitto.conf: ", 0), 0u) << error;
}

}  // namespace
