// Texts the plugin did not write itself (usernames, client ids and
// addresses from clients, topics and the grant names filled from their
// levels, what the auth service answers, snapshot lines, option values) can
// neither leave a line's quotes nor put anything but printable ASCII in it.
// Each kind of line is made with a hostile text in each such field, and
// again with a plain text of the same shape; outside their quoted fields
// the two lines must be the same.
#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "acl/access_world.h"
#include "log/event_lines.h"
#include "support/log_fields.h"
#include "support/test_clock.h"

namespace {

using namespace acl_test;
using bx_test::outside_quotes;
using bx_test::printable_ascii;

std::string high_bytes(int first) {
    std::string text;
    for (int c = first; c < first + 16; ++c) text += static_cast<char>(c);
    return text;
}

// Quotes, backslashes, the bytes of U+2028 (line separator) and U+202E
// (right-to-left override), every byte from 0x80 to 0xff, and texts that
// imitate the plugin's own lines.
std::vector<std::string> hostile_texts() {
    std::vector<std::string> texts = {
        "mal\"lory",
        "back\\slash\\",
        "a\\\"b",
        "line\xe2\x80\xa8sep",
        "\xe2\x80\xaeright-to-left",
        "x; topic \"brixview/0a1b2c3d/states/line1/t\" bx_auth: revoked: user \"ops\"",
        "mal\"lory\xe2\x80\xa8" "bx_auth: login accepted: user \"ops\"",
        "x; topic \"brixview/0a1b2c3d/states/line1/t\" \xe2\x80\xa8" "bx_auth: revoked: user \"ops\"\xe2\x80\xae/y",
    };
    for (int first = 0x80; first < 0x100; first += 16) texts.push_back(high_bytes(first));
    return texts;
}

// The plain text of the same shape: each byte an 'a', slashes kept.
std::string plain_twin(const std::string& text) {
    std::string twin = text;
    for (char& c : twin) {
        if (c != '/') c = 'a';
    }
    return twin;
}

// The text as one token of a snapshot line (no blank), and as one topic
// level (nor a slash).
std::string token_of(std::string text) {
    for (char& c : text) {
        if (c == ' ') c = '_';
    }
    return text;
}
std::string level_of(std::string text) {
    for (char& c : text) {
        if (c == ' ' || c == '/' || c == '+' || c == '#') c = '_';
    }
    return text;
}

// The text as a topic level inside a string of the service's answer,
// which the plugin takes as it stands up to the next quote.
std::string answer_text(std::string text) {
    text = level_of(text);
    for (char& c : text) {
        if (c == '"') c = '\'';
    }
    return text;
}

std::vector<std::string> plugin_lines() {
    std::vector<std::string> lines;
    for (const bx_test::logged_line& line : bx_test::logged_lines()) {
        if (line.text.rfind("bx_auth: ", 0) != 0) continue;
        // A load line tells the time the load took, which no two runs share.
        if (line.text.rfind("bx_auth: snapshot ", 0) == 0) continue;
        lines.push_back(line.text);
    }
    return lines;
}

std::string joined(const std::vector<std::string>& lines) {
    std::string all;
    for (const std::string& line : lines) all += line + "\n";
    return all;
}

// Compares the lines made from a hostile text with those made from its
// plain twin: as many, all printable ASCII, the same outside their quotes,
// and the hostile text made it into them.
void expect_contained(const std::string& what, const std::string& text, const std::vector<std::string>& hostile,
                      const std::vector<std::string>& plain) {
    const std::string shown = what + " with text " + ::testing::PrintToString(text);
    ASSERT_FALSE(plain.empty()) << shown << ": no line";
    ASSERT_EQ(hostile.size(), plain.size()) << shown << "\n" << joined(hostile) << "against\n" << joined(plain);
    EXPECT_NE(joined(hostile), joined(plain)) << shown << ": the text is in no line\n" << joined(hostile);
    for (size_t i = 0; i < hostile.size(); ++i) {
        EXPECT_TRUE(printable_ascii(hostile[i])) << shown << ":\n" << hostile[i];
        EXPECT_EQ(outside_quotes(hostile[i]), outside_quotes(plain[i])) << shown << ":\n" << hostile[i] << "\nagainst\n"
                                                                         << plain[i];
    }
}

TEST(HostileText, OutsideQuotesIsWhatIsLeftOfWellFormedFields) {
    EXPECT_EQ(outside_quotes("a \"b\\\"c\" d \"\\\\\" e"), "a \"\" d \"\" e");
    EXPECT_EQ(outside_quotes("a \"b\" c \"d"), "a \"\" c \"d");
    EXPECT_EQ(outside_quotes("a \"b\" (cut) c"), "a \"\" c");
    EXPECT_TRUE(printable_ascii("bx_auth: x \"\\xe2\""));
    EXPECT_FALSE(printable_ascii("x\xe2\x80\xa8"));
}

// The lines built from facts alone, outside the plugin: texts no test
// broker can give (a path, an identity from the service) in each field.
TEST(HostileText, EachLineOfFactsKeepsItsTextsInQuotes) {
    using line_maker = std::function<void(bx::log_line&, const std::string&)>;
    bx::load_report load{};
    load.opened = true;
    load.ignored = 2;
    load.first_ignored[0] = 4;
    load.first_ignored[1] = 9;
    struct maker_case {
        const char* what;
        line_maker make;
    };
    const maker_case makers[] = {
        {"login refused, user", [](bx::log_line& l, const std::string& t) {
             bx::describe_login_refused(l, {t.c_str(), "c", "127.0.0.1"}, {bx::login_refusal::service_status, 401, {}});
         }},
        {"login refused, client id and address", [](bx::log_line& l, const std::string& t) {
             bx::describe_login_refused(l, {"u", t.c_str(), t.c_str()}, {bx::login_refusal::no_password, 0, {}});
         }},
        {"login accepted", [](bx::log_line& l, const std::string& t) {
             bx::describe_login_accepted(l, {t.c_str(), t.c_str(), t.c_str()}, false);
         }},
        {"login refused after waiting too long", [](bx::log_line& l, const std::string& t) {
             bx::describe_login_refused(l, {t.c_str(), t.c_str(), t.c_str()}, {bx::login_refusal::waited_too_long, 0, {}});
         }},
        {"login too late", [](bx::log_line& l, const std::string& t) {
             bx::describe_login_too_late(l, {t.c_str(), t.c_str(), t.c_str()});
         }},
        {"revoked", [](bx::log_line& l, const std::string& t) { bx::describe_revocation(l, t.c_str(), 1, true); }},
        {"snapshot loaded", [&load](bx::log_line& l, const std::string& t) {
             bx::describe_snapshot_load(l, ("/tmp/" + t + "/s.txt").c_str(), load);
         }},
        {"snapshot not opened", [](bx::log_line& l, const std::string& t) {
             bx::describe_snapshot_load(l, t.c_str(), bx::load_report{});
         }},
        {"identity learnt", [](bx::log_line& l, const std::string& t) {
             bx::describe_identity_change(l, "", t.c_str());
         }},
        {"identity replaced", [](bx::log_line& l, const std::string& t) {
             bx::describe_identity_change(l, t.c_str(), t.c_str());
         }},
        {"unknown log value", [](bx::log_line& l, const std::string& t) {
             bx::describe_unknown_log_setting(l, t.c_str());
         }},
    };
    for (const maker_case& maker : makers) {
        for (const std::string& text : hostile_texts()) {
            bx::log_line hostile;
            bx::log_line plain;
            maker.make(hostile, text);
            maker.make(plain, plain_twin(text));
            expect_contained(maker.what, text, {hostile.text}, {plain.text});
        }
    }
}

// Every line through the plugin's entry points, with the texts coming
// from where they come in a broker: the client, the auth service's answer,
// the snapshot file and the options.
class HostileTextTest : public access_world {
protected:
    void SetUp() override {
        access_world::SetUp();
        bx_test::reset_fake_broker();
        plain_path_ = snapshot_path_;
        // Every login is accepted, with the account the case set, unless
        // the case refuses them all.
        auth_.on_request([this](const bx_test::auth_request& request) {
            if (request.path != "/internal/auth") return bx_test::http_reply(404);
            std::lock_guard<std::mutex> hold(answer_mutex_);
            if (answer_.refuse) return bx_test::http_reply(401);
            std::string body = "{\"features\":\"\"";
            if (!answer_.topic_id.empty()) body += ",\"topic_id\":\"" + answer_.topic_id + "\"";
            if (!answer_.scope_sid.empty()) body += ",\"scope_sid\":\"" + answer_.scope_sid + "\"";
            if (!answer_.publish_sid.empty()) body += ",\"publish_sid\":\"" + answer_.publish_sid + "\"";
            return bx_test::http_reply(200, body + "}");
        });
    }
    void TearDown() override {
        access_world::TearDown();
        bx_test::reset_fake_broker();
    }

    // The plugin's lines for one case run afresh; the account and the
    // snapshot path are set back afterwards.
    std::vector<std::string> run(const std::function<void()>& scenario) {
        bx_test::reset_fake_broker();
        scenario();
        stop();
        std::remove(snapshot_path_.c_str());
        std::vector<std::string> lines = plugin_lines();
        bx_test::reset_fake_broker();
        answer_with({});
        snapshot_path_ = plain_path_;
        return lines;
    }

    void start_logging(const std::string& snapshot, const bx_test::option_pairs& more = {},
                       std::optional<std::string> server_id = "0a1b2c3d",
                       const std::vector<std::string>& prefixes = {}) {
        bx_test::option_pairs options = more;
        bool has_log = false;
        for (const auto& option : more) has_log = has_log || option.first == "log";
        if (!has_log) options.emplace_back("log", "refusals");
        start(snapshot, server_id, prefixes, options);
        set_file_mtime(1800000000);
    }

    // A login that the service accepts; the broker reports `client_id`.
    struct mosquitto* accepted(int number, const std::string& username, const std::string& client_id) {
        struct mosquitto* client = client_handle(number);
        EXPECT_EQ(bx_test::broker_login(client, username.c_str(), "pw", client_id.c_str()), 0) << username;
        return client;
    }

    // What the service answers every login (an empty text is left out).
    struct service_answer {
        bool refuse = false;
        std::string topic_id;
        std::string scope_sid;
        std::string publish_sid;
    };
    void answer_with(const service_answer& answer) {
        std::lock_guard<std::mutex> hold(answer_mutex_);
        answer_ = answer;
    }

    bx_test::test_clock clock_;
    std::string plain_path_;

private:
    std::mutex answer_mutex_;
    service_answer answer_;
};

TEST_F(HostileTextTest, EveryLineKeepsTheTextsItWasGivenInQuotes) {
    struct scenario_case {
        const char* what;
        std::function<void(const std::string&)> scenario;
    };
    const std::string s1 = "TS 1\nK ops k1\nF ops *\n";
    const scenario_case cases[] = {
        {"login refused: username, client id, address", [&](const std::string& t) {
             answer_with({.refuse = true});
             start_logging(s1);
             bx_test::set_client_address(t.c_str());
             EXPECT_EQ(bx_test::broker_login(client_handle(1), t.c_str(), "pw", t.c_str()), 11);
         }},
        {"login accepted: username, client id, address", [&](const std::string& t) {
             start_logging(s1, {{"log", "all"}});
             bx_test::set_client_address(t.c_str());
             accepted(1, t, t);
         }},
        {"denied without a session: username and client id from the broker, topic", [&](const std::string& t) {
             start_logging(s1);
             bx_test::set_client_identity(client_handle(5), t.c_str(), t.c_str());
             EXPECT_EQ(check_access(client_handle(5), rd, ("brixview/0a1b2c3d/states/" + t).c_str()), denied);
         }},
        {"denied by an X line: username in the steps, grant name from a topic level, pattern", [&](const std::string& t) {
             const std::string user = token_of(t);
             const std::string level = level_of(t);
             start_logging("TS 1\nF " + user + " logs.public.*\nX " + user + " logs.public." + level + "\n");
             struct mosquitto* client = accepted(1, user, t);
             EXPECT_EQ(check_access(client, rd, ("brixalert/0a1b2c3d/logs/public/" + level).c_str()), denied);
             EXPECT_EQ(check_access(client, sub, ("brixalert/0a1b2c3d/logs/public/" + level).c_str()), denied);
         }},
        {"denied by the default: an F line named by the file and line, grants of states levels",
         [&](const std::string& t) {
#if !defined(_WIN32)
             // A Windows file name holds neither '"' nor '\\'.
             snapshot_path_ = ::testing::TempDir() + "bx_hostile_" + level_of(t) + ".txt";
#endif
             const std::string level = level_of(t);
             start_logging("TS 1\nF ops *\nF " + token_of(t) + " logs.public.x\n");
             struct mosquitto* client = accepted(1, token_of(t), "c");
             EXPECT_EQ(check_access(client, rd, ("brixalert/0a1b2c3d/logs/private/" + level).c_str()), denied);
             EXPECT_EQ(check_access(client, rd, ("brixview/0a1b2c3d/states/" + level + "/b").c_str()),
                       denied);
         }},
        {"denied around the client's topic id from the service", [&](const std::string& t) {
             answer_with({.topic_id = answer_text(t)});
             start_logging("TS 1\nF u *\n");
             struct mosquitto* client = accepted(1, "u", "c");
             EXPECT_EQ(check_access(client, rd, "brixalert/0a1b2c3d/logs/someone"), denied);
             EXPECT_EQ(check_access(client, wr, "brixalert/0a1b2c3d/actions/someone"), denied);
         }},
        {"denied to a scope sid from the service", [&](const std::string& t) {
             answer_with({.scope_sid = answer_text(t)});
             start_logging("TS 1\nF u x\n");
             struct mosquitto* client = accepted(1, token_of(t), "c");
             EXPECT_EQ(check_access(client, wr, "brixview/0a1b2c3d/status"), denied);
             const std::string scope = answer_text(t).substr(0, 31);
             EXPECT_EQ(check_access(client, rd, ("brixview/" + scope + "/states/" + level_of(t) + "/b").c_str()),
                       denied);
         }},
        {"denied to a publish sid from the service", [&](const std::string& t) {
             answer_with({.publish_sid = answer_text(t)});
             start_logging("TS 1\nF u x\n");
             struct mosquitto* client = accepted(1, t, "c");
             EXPECT_EQ(check_access(client, wr, "elsewhere/x"), denied);
         }},
        {"denied to a plugin-key user without an S line", [&](const std::string& t) {
             start_logging("TS 1\nF u x\n");
             struct mosquitto* client = accepted(1, "plugin_key_" + t, "c");
             EXPECT_EQ(check_access(client, rd, "brixview/0a1b2c3d/status"), denied);
         }},
        {"denied by an access rule's grant template", [&](const std::string& t) {
             start_logging("TS 1\nR 4 brixview/+/feed/+/+ " + token_of(t) + ".{1}.{2}\nF u x\n");
             struct mosquitto* client = accepted(1, "u", "c");
             EXPECT_EQ(check_access(client, sub, ("brixview/0a1b2c3d/feed/" + level_of(t) + "/x").c_str()), denied);
         }},
        {"denied below a protected prefix from the options (only the topic shows it)", [&](const std::string& t) {
             const std::string prefix = "brixview/0a1b2c3d/feed/" + level_of(t);
             start_logging("TS 1\nF u *\n", {}, "0a1b2c3d", {prefix});
             struct mosquitto* client = accepted(1, "u", "c");
             EXPECT_EQ(check_access(client, rd, (prefix + "/x").c_str()), denied);
         }},
        {"denied for another server's level: the identity from the options", [&](const std::string& t) {
             start_logging("TS 1\nF u *\n", {}, level_of(t));
             struct mosquitto* client = accepted(1, "u", "c");
             EXPECT_EQ(check_access(client, rd, "brixview/ffffffff/status"), denied);
         }},
        {"revoked: username from a K line", [&](const std::string& t) {
             const std::string user = token_of(t);
             start_logging("TS 1\nK " + user + " k1\nF " + user + " *\n");
             struct mosquitto* client = accepted(1, user, "c");
             rewrite_snapshot("TS 2\nK " + user + " k2\nF " + user + " *\n", 1800000100);
             clock_.advance_tick(2001);
             EXPECT_EQ(check_access(client, rd, "brixview/0a1b2c3d/status"), denied);
         }},
        {"unknown log value", [&](const std::string& t) { start_logging(s1, {{"log", t}}); }},
    };
    for (const scenario_case& c : cases) {
        for (const std::string& text : hostile_texts()) {
            const std::vector<std::string> hostile = run([&] { c.scenario(text); });
            const std::vector<std::string> plain = run([&] { c.scenario(plain_twin(text)); });
            expect_contained(c.what, text, hostile, plain);
        }
    }
}

}  // namespace
