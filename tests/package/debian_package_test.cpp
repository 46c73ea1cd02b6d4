// The Debian package as a release builds it (the fixture test
// DebianPackage.Build runs scripts/package first): its name and control
// fields, exactly the files it installs, and the real broker loading the
// plugin from the unpacked package through the package's own conf.d example.
// Also: the changelog's first entry is the version the packages carry.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "support/auth_fixture.h"
#include "support/broker_process.h"
#include "support/child_process.h"
#include "support/mqtt_client.h"

namespace {

using namespace std::chrono_literals;

// Paths as the package installs them; the listing test compares them with dpkg-deb paths after
// dropping the leading '.', and the broker test puts the unpacked root in front of them.
const std::string doc_dir = "/usr/share/doc/mosquitto-bx-auth";
const std::string conf_example = doc_dir + "/examples/mosquitto-bx-auth.conf";

// A scratch folder for one test, removed with its content afterwards.
class scratch_folder {
public:
    // An empty path is tolerated here: SetUp fails the test on it, and the destructor then skips
    // removal.
    scratch_folder() : path_(bx_test::make_temp_folder("bx_package_")) {}
    ~scratch_folder() {
        // The error_code overload of remove_all reports failure through `ignored` instead of
        // throwing, so the destructor never throws.
        std::error_code ignored;
        if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// What a program printed, run to its end in `folder`; empty when it failed.
std::string output_of(const std::vector<std::string>& argv, const std::string& folder) {
    // Every call in a folder writes the same output file, so each result is read back before the
    // next run overwrites it.
    const std::string output = folder + "/output.txt";
    // A nonzero exit, including one after the 60 second limit, records a non-fatal failure with
    // the program's output and returns empty; callers treat empty as failure.
    if (bx_test::run_to_end(argv, output, 60s) != 0) {
        ADD_FAILURE() << argv.front() << " failed:\n" << bx_test::read_text_file(output);
        return {};
    }
    return bx_test::read_text_file(output);
}

// If there is no newline, find gives npos and substr keeps the whole text; "amd64\n" becomes
// "amd64", and "" stays "".
std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

class DebianPackage : public ::testing::Test {
protected:
    // The scratch folder must exist before output_of writes into it; architecture and multiarch
    // are asked of the host's dpkg, and the package name is built from them, e.g.
    // BX_PACKAGE_DIR/mosquitto-bx-auth_<BX_VERSION>_amd64.deb.
    void SetUp() override {
        ASSERT_FALSE(scratch_.path().empty());
        architecture_ = first_line(output_of({"/usr/bin/dpkg", "--print-architecture"}, scratch_.path()));
        multiarch_ =
            first_line(output_of({"/usr/bin/dpkg-architecture", "-qDEB_HOST_MULTIARCH"}, scratch_.path()));
        // output_of returns empty when a tool fails, so this turns a missing dpkg answer into a
        // stopped test rather than a wrong package name.
        ASSERT_FALSE(architecture_.empty() || multiarch_.empty());
        package_ = std::string(BX_PACKAGE_DIR) + "/mosquitto-bx-auth_" + BX_VERSION + "_" + architecture_ + ".deb";
        ASSERT_TRUE(std::filesystem::exists(package_)) << package_ << " was not built";
    }

    // The multiarch triplet gives e.g. /usr/lib/x86_64-linux-gnu/mosquitto_bx_auth.so; both the
    // listing and the conf example are checked against these paths.
    std::string installed_plugin() const { return "/usr/lib/" + multiarch_ + "/mosquitto_bx_auth.so"; }
    std::string installed_plugin_v5() const { return "/usr/lib/" + multiarch_ + "/mosquitto_bx_auth_v5.so"; }
    // The tool path is put in front of the caller's arguments, and it runs in the scratch folder,
    // so its output lands in that folder's output.txt.
    std::string dpkg_deb(const std::vector<std::string>& args) {
        std::vector<std::string> argv = {"/usr/bin/dpkg-deb"};
        argv.insert(argv.end(), args.begin(), args.end());
        return output_of(argv, scratch_.path());
    }

    scratch_folder scratch_;
    std::string architecture_;
    std::string multiarch_;
    std::string package_;
};

TEST_F(DebianPackage, ControlFieldsNameTheVersionAndTheBroker) {
    struct field_case {
        const char* field;
        std::string expected;
    };
    // Each field is read by its own dpkg-deb -f call; first_line drops the trailing newline before
    // the comparison.
    const field_case cases[] = {
        {"Package", "mosquitto-bx-auth"},
        {"Version", BX_VERSION},
        {"Architecture", architecture_},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(first_line(dpkg_deb({"-f", package_, c.field})), c.expected) << c.field;
    }
    // The runtime libraries follow from the binaries; the broker is named.
    const std::string depends = first_line(dpkg_deb({"-f", package_, "Depends"}));
    // Substring checks, because Depends also lists libraries found from the binaries, and their
    // order and versions are not fixed here.
    EXPECT_NE(depends.find("mosquitto (>= 2.0)"), std::string::npos) << depends;
    EXPECT_NE(depends.find("libc6"), std::string::npos) << depends;
}

TEST_F(DebianPackage, InstallsThePluginBesideTheBrokersAndItsDocumentation) {
    // The exact set of regular files: anything extra or missing fails; the tool and the version 5
    // module are expected only when the build flags enable them.
    std::vector<std::string> expected = {
        installed_plugin(),
        doc_dir + "/CHANGELOG.md",
        doc_dir + "/README.md",
        doc_dir + "/examples/bx_snapshot.txt",
        doc_dir + "/examples/dev_auth_service.py",
        conf_example,
    };
    if (BX_WITH_TOOL) expected.push_back("/usr/bin/bx-auth");
    if (BX_WITH_V5) expected.push_back(installed_plugin_v5());
    // Both lists are sorted, so the order of the listing does not matter, while a duplicate entry
    // still makes them differ.
    std::sort(expected.begin(), expected.end());

    // dpkg-deb -c: "<mode> <owner>/<group> <size> <date> <time> ./<path>".
    std::vector<std::string> files;
    std::istringstream listing(dpkg_deb({"-c", package_}));
    for (std::string line; std::getline(listing, line);) {
        // Only lines for regular files start with '-'; directories ('d') and links are skipped, so
        // the expected list names no folders.
        if (line.empty() || line[0] != '-') continue;
        std::istringstream fields(line);
        std::string mode, owner, size, date, time, path;
        fields >> mode >> owner >> size >> date >> time >> path;
        // The owner and group form one whitespace-separated token, e.g. "root/root".
        EXPECT_EQ(owner, "root/root") << path;
        if (path == "." + installed_plugin() || path == "." + installed_plugin_v5()) {
            // Mode -rw-r--r-- (0644): the shared object is loaded by the broker, so no execute bit
            // is expected.
            EXPECT_EQ(mode, "-rw-r--r--") << path << ": a module, not a program";
        }
        // The listing paths start with "./"; dropping the '.' gives "/usr/...", the form used in
        // the expected list.
        files.push_back(path.substr(1));
    }
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, expected);
}

// The user table of the loopback auth service of the broker case.
bx_test::auth_reply answer_login(const bx_test::auth_request& request) {
    // The server_id answer supplies the 0a1b2c3d used in the subscribe filters below; a login
    // needs both alice and alice-pw, so mallory with alice's password gets 401.
    if (request.method == "GET" && request.path == "/internal/server_id") {
        return bx_test::http_reply(200, R"({"server_id":"0a1b2c3d"})");
    }
    if (bx_test::string_member(request.body, "username") == "alice" &&
        bx_test::string_member(request.body, "password") == "alice-pw") {
        return bx_test::http_reply(200, R"({"features":"","topic_id":"alice-01"})");
    }
    return bx_test::http_reply(401);
}

TEST_F(DebianPackage, BrokerLoadsTheUnpackedPluginThroughTheConfDExample) {
    const std::string root = scratch_.path() + "/root";
    // The output of -x is not used; the exists check below catches a failed extraction.
    dpkg_deb({"-x", package_, root});
    const std::string unpacked_plugin = root + installed_plugin();
    ASSERT_TRUE(std::filesystem::exists(unpacked_plugin));

    bx_test::auth_fixture service;
    ASSERT_TRUE(service.start());
    service.on_request(answer_login);
    const std::string snapshot = scratch_.path() + "/bx_snapshot.txt";
    // The X line for logs.public.internal is the exclusion that the second subscribe case depends
    // on.
    std::ofstream(snapshot) << "TS 1\nF alice logs.public.*\nX alice logs.public.internal\nK alice key-1\n";

    // The example as shipped, with the plugin where it was unpacked and the
    // service and snapshot of this test; every other line as it stands.
    std::ifstream example(root + conf_example);
    ASSERT_TRUE(example.good()) << conf_example;
    std::ostringstream conf;
    int rewritten = 0;
    bool names_v5 = false;
    for (std::string line; std::getline(example, line);) {
        // Only an exact commented-out line counts, so the v5 module must appear as "#plugin
        // <path>".
        if (line == "#plugin " + installed_plugin_v5()) names_v5 = true;
        // rfind(prefix, 0) == 0 is a starts-with test; a '#'-commented line does not match, so the
        // v5 alternative stays as shipped.
        if (line.rfind("plugin ", 0) == 0) {
            EXPECT_EQ(line, "plugin " + installed_plugin()) << "the example names the installed plugin";
            line = "plugin " + unpacked_plugin;
            ++rewritten;
        } else if (line.rfind("plugin_opt_auth_port ", 0) == 0) {
            line = "plugin_opt_auth_port " + std::to_string(service.port());
            ++rewritten;
        } else if (line.rfind("plugin_opt_snapshot_path ", 0) == 0) {
            line = "plugin_opt_snapshot_path " + snapshot;
            ++rewritten;
        }
        conf << line << "\n";
    }
    // Exactly three: a missing or duplicated key fails here, before a broker starts with a conf
    // that still points at installed paths or the default port.
    ASSERT_EQ(rewritten, 3) << "plugin, plugin_opt_auth_port and plugin_opt_snapshot_path, once each";
    EXPECT_EQ(names_v5, static_cast<bool>(BX_WITH_V5)) << "the version 5 module, as a commented alternative";
    const std::string conf_d = scratch_.path() + "/conf.d";
    std::filesystem::create_directory(conf_d);
    std::ofstream(conf_d + "/mosquitto-bx-auth.conf") << conf.str();

    bx_test::broker_process broker;
    bx_test::broker_settings settings;
    // The broker reads the rewritten example through include_dir, as it would read a conf.d
    // folder.
    settings.extra_lines = {"include_dir " + conf_d};
    std::string error;
    ASSERT_TRUE(broker.start(settings, &error)) << error;
    // The log line names the unpacked file, so the plugin was loaded from the package contents and
    // not from an installed copy.
    EXPECT_NE(broker.log().find("Loading plugin: " + unpacked_plugin), std::string::npos) << broker.log();

    bx_test::mqtt_client stranger("package-stranger", bx_test::mqtt_v5);
    // Refused because answer_login checks the username as well as the password.
    EXPECT_EQ(stranger.connect(broker.port(), "mallory", "alice-pw"), bx_test::reason_not_authorized);
    bx_test::mqtt_client alice("package-alice", bx_test::mqtt_v5);
    ASSERT_EQ(alice.connect(broker.port(), "alice", "alice-pw"), 0) << broker.log();
    struct subscribe_case {
        const char* filter;
        int expected;
    };
    // The exclusion holds only when the snapshot named by the example was read.
    const subscribe_case cases[] = {
        {"brixalert/0a1b2c3d/logs/public/x", 0},
        {"brixalert/0a1b2c3d/logs/public/internal", bx_test::reason_not_authorized},
        {"brixalert/0a1b2c3e/logs/public/x", bx_test::reason_not_authorized},
    };
    // The third filter differs from the service's server id only in its last character, so it is
    // refused even though the rest of the path matches.
    for (const auto& c : cases) EXPECT_EQ(alice.subscribe(c.filter), c.expected) << c.filter;
}

TEST(Changelog, FirstEntryIsTheVersionThePackagesCarry) {
    std::ifstream changelog(std::string(BX_SOURCE_DIR) + "/CHANGELOG.md");
    ASSERT_TRUE(changelog.good());
    std::string line;
    // Skips lines up to the first "## " heading; if none exists, the loop reaches end of file with
    // the line emptied, and the check below fails.
    while (std::getline(changelog, line) && line.rfind("## ", 0) != 0) {
    }
    // The version must be followed by a space, so a heading for a longer version that merely
    // starts with the same characters does not pass.
    EXPECT_EQ(line.rfind(std::string("## ") + BX_VERSION + " ", 0), 0u) << line;
}

}  // namespace
