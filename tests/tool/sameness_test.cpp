// bx-auth decides as the plugin does. The same requests go to the built
// plugin's entry points (logins answered by the loopback auth service) and
// to `bx-auth explain --requests` (the same answers as login answers), and
// every decision must agree: first a table over every family and client
// kind, then 10,000 requests from a generator of topics, sessions and
// snapshots.
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "plugin/broker_api.h"
#include "support/auth_fixture.h"
#include "support/fake_broker.h"
#include "support/plugin_harness.h"
#include "support/snapshot_file.h"
#include "tool/json.h"
#include "tool_process.h"

namespace {

// One login: the name the plugin sees and the body the loopback service returns for it. The tool
// gets the same body as the request's login_answer, so both sides work from identical answers.
struct user {
    std::string name;
    std::string answer;  // the auth service's 200 answer, a JSON object
};

// The same request goes to both sides. Without a user, the plugin is asked about a client that
// never logged in, and the tool's line carries no user or login_answer.
struct request {
    std::optional<size_t> user;  // index into the round's users; none: no session
    int access;                  // 1, 2 or 4
    std::string topic;
};

// One comparison: a snapshot text and options shared by both sides, with label naming the round in
// failure messages.
struct round {
    std::string label;
    std::string snapshot;
    std::optional<std::string> server_id;
    std::vector<std::string> prefixes;
    std::vector<user> users;
    std::vector<request> requests;
};

// Anything other than 1 or 2 is written as subscribe, which covers the 4 used throughout.
const char* access_word(int access) { return access == 1 ? "read" : access == 2 ? "write" : "subscribe"; }

class ToolSameness : public ::testing::Test {
protected:
    // The handler may run beside the test's thread, which is why it reads answers_ only under
    // mutex_. The server identity path always gets 404, a username with no entry gets 401, and any
    // other gets 200 with its stored body.
    void SetUp() override {
        ASSERT_TRUE(service_.start());
        service_.on_request([this](const bx_test::auth_request& asked) {
            std::lock_guard<std::mutex> hold(mutex_);
            if (asked.path == "/internal/server_id") return bx_test::http_reply(404);
            auto found = answers_.find(bx_test::string_member(asked.body, "username"));
            if (found == answers_.end()) return bx_test::http_reply(401);
            return bx_test::http_reply(200, found->second);
        });
    }
    void TearDown() override { service_.stop(); }

    // The plugin's answers, through its entry points.
    std::vector<bool> plugin_decisions(const round& r, const std::string& snapshot_path) {
        {
            std::lock_guard<std::mutex> hold(mutex_);
            answers_.clear();
            for (const user& u : r.users) answers_[u.name] = u.answer;
        }
        bx_test::option_pairs options{{"auth_host", "127.0.0.1"},
                                      {"auth_port", std::to_string(service_.port())},
                                      {"snapshot_path", snapshot_path}};
        if (r.server_id) options.emplace_back("server_id", *r.server_id);
        for (const std::string& prefix : r.prefixes) options.emplace_back("protected_prefix", prefix);
        // Each round gets a fresh plugin, initialised with the round's options and cleaned up at
        // the end, so no session or option carries into the next round.
        EXPECT_EQ(bx_test::init_plugin(options), 0);
        // Clients are told apart by address only: user i is the address of handles[i], and
        // handles[255] stands for the client without a session. That address stays distinct from
        // the users while a round has fewer than 255 of them, and the rounds here have 10.
        static char handles[256];
        std::vector<struct mosquitto*> clients;
        for (size_t i = 0; i < r.users.size(); ++i) {
            auto* client = reinterpret_cast<struct mosquitto*>(&handles[i]);
            EXPECT_EQ(bx_test::broker_login(client, r.users[i].name.c_str(), "pw"), 0) << r.users[i].name;
            clients.push_back(client);
        }
        auto* no_session = reinterpret_cast<struct mosquitto*>(&handles[255]);
        std::vector<bool> decisions;
        for (const request& q : r.requests) {
            mosquitto_acl_msg message{};
            message.topic = q.topic.c_str();
            struct mosquitto* client = q.user ? clients[*q.user] : no_session;
            // A return of 0 counts as allowed; decisions are kept in request order.
            decisions.push_back(mosquitto_auth_acl_check(nullptr, q.access, client, &message) == 0);
        }
        bx_test::cleanup_plugin();
        return decisions;
    }

    // The tool's answers, with its steps for the failure message.
    std::vector<std::pair<bool, std::string>> tool_decisions(const round& r, const std::string& snapshot_path,
                                                             int serial) {
        // Each request becomes one JSON line. Names and topics go through append_json_string so
        // that any bytes stay valid JSON, while the answer is pasted in as it stands because it is
        // already a JSON object.
        std::string lines;
        for (const request& q : r.requests) {
            std::string line = "{";
            if (q.user) {
                line += "\"user\":";
                bx_tool::append_json_string(line, r.users[*q.user].name);
                line += ",\"login_answer\":" + r.users[*q.user].answer + ",";
            }
            line += "\"access\":\"" + std::string(access_word(q.access)) + "\",\"topic\":";
            bx_tool::append_json_string(line, q.topic);
            lines += line + "}\n";
        }
        // The serial keeps each round's request file apart from the others.
        const std::string requests_path = tool_test::write_file("sameness_" + std::to_string(serial) + ".jsonl", lines);
        std::vector<std::string> arguments{"explain", "--snapshot", snapshot_path, "--requests", requests_path};
        if (r.server_id) arguments.insert(arguments.end(), {"--server-id", *r.server_id});
        for (const std::string& prefix : r.prefixes) arguments.insert(arguments.end(), {"--protected-prefix", prefix});
        tool_test::tool_run run = tool_test::run_tool(arguments);
        // Both 0 and 1 count as a finished run; any other status fails the test, showing the first
        // 500 bytes of output.
        EXPECT_TRUE(run.status == 0 || run.status == 1) << run.output.substr(0, 500);
        std::vector<std::pair<bool, std::string>> decisions;
        size_t start = 0;
        // Output is split at newlines, so text after the last newline is not taken as a decision.
        // A line counts as allowed only when its first member's text is "allowed"; anything else,
        // an empty object included, counts as denied. The whole line is kept for the failure
        // message.
        for (size_t end = run.output.find('\n'); end != std::string::npos; end = run.output.find('\n', start)) {
            const std::string line = run.output.substr(start, end - start);
            start = end + 1;
            bx_tool::json_value value;
            std::string error;
            EXPECT_TRUE(bx_tool::parse_json(line, value, error)) << error << ": " << line.substr(0, 300);
            bool allowed = !value.values.empty() && value.values[0].text == "allowed";
            decisions.emplace_back(allowed, line);
        }
        return decisions;
    }

    void expect_same(const round& r, int serial) {
        // The snapshot file is named after the serial, and its time is derived from the serial, so
        // each round writes its own file.
        const std::string snapshot_path = bx_test::scratch_path("sameness_" + std::to_string(serial) + ".txt");
        ASSERT_TRUE(bx_test::write_snapshot(snapshot_path, r.snapshot, 1700000000 + serial));
        const std::vector<bool> plugin = plugin_decisions(r, snapshot_path);
        const std::vector<std::pair<bool, std::string>> tool = tool_decisions(r, snapshot_path, serial);
        // A count mismatch stops the round here, before the item-by-item comparison indexes the
        // tool's list.
        ASSERT_EQ(tool.size(), r.requests.size()) << r.label;
        int differing = 0;
        // At most ten differences are reported per round. Each names the user, access, topic, the
        // plugin's verdict and the tool's full output line.
        for (size_t i = 0; i < r.requests.size() && differing < 10; ++i) {
            if (plugin[i] == tool[i].first) continue;
            ++differing;
            const request& q = r.requests[i];
            ADD_FAILURE() << r.label << ": " << (q.user ? r.users[*q.user].name : "(no session)") << " "
                          << access_word(q.access) << " '" << q.topic << "': plugin "
                          << (plugin[i] ? "allowed" : "denied") << ", tool " << tool[i].second;
        }
        // compared_ sums the requests of every round, differing or not, for the property recorded
        // by the table test.
        compared_ += r.requests.size();
    }

    bx_test::auth_fixture service_;
    std::mutex mutex_;
    // Maps usernames to answer bodies. It is rewritten at the start of each plugin run and read by
    // the service handler.
    std::map<std::string, std::string> answers_;
    size_t compared_ = 0;
};

// Both table rounds share this text. It gives F lines to seven of the ten table users and X lines
// to alice, tok and relay1, and holds three R lines, S lines for the two plugin_key_ names (the
// second with nothing after its name) and a K line for alice.
const char* const table_snapshot =
    "TS 1\n"
    "F alice logs.public.* logs.private.mine pings.private.* actions.public states.line1.* feed.news.*\n"
    "X alice logs.public.internal states.line1.secret\n"
    "F ops *\n"
    "F nofeat logs.private.*\n"
    "F tok actions.public.* actions.private\n"
    "X tok actions.private._\n"
    "F plugin_key_monitor logs.public.* states.a.b\n"
    "F relay1 relay.s1.logs.private.granted relay.s1.states.a.b relay.[s1|s2].logs.public.*\n"
    "X relay1 relay.s1.logs.public.blocked\n"
    "F both *\n"
    "R 4 brixview/+/feed/+/+ feed.{1}.{2}\n"
    "R 1 brixview/+/feed/news/+ feed.news.{1} public\n"
    "R -1 brixview/+/feed/open/# feed.open\n"
    "S plugin_key_monitor brixalert/+/heartbeat brixalert/+/logs/public/# brixview/+/feed/# brixview/+/states/#\n"
    "S plugin_key_empty\n"
    "K alice k1\n";

// Answers differ in which members they hold: features, topic_id, scope_sid and publish_sid. The
// features text of tok contains a topic_id= entry alongside a different topic_id member, and
// plugin_key_empty answers an empty object.
std::vector<user> table_users() {
    return {
        {"alice", R"({"features":"feed.private","topic_id":"alice-01"})"},
        {"ops", R"({"features":"*","topic_id":"ops-01"})"},
        {"nofeat", R"({"topic_id":"nf-01"})"},
        {"tok", R"({"features":"a.* topic_id=tok-9 b","topic_id":"ignored"})"},
        {"plugin_key_monitor", R"({"features":"*"})"},
        {"plugin_key_empty", "{}"},
        {"relay1", R"({"scope_sid":"s1"})"},
        {"device1", R"({"publish_sid":"p1"})"},
        {"both", R"({"scope_sid":"s2","publish_sid":"p2"})"},
        {"longsid", R"({"scope_sid":"s1234567890123456789012345678901234567890"})"},
    };
}

// The 29 alert rests go under brixalert/ and the 20 view rests under brixview/, each at six second
// levels including none and +/, giving 294 topics. The 12 listed below bring the total to 306.
std::vector<std::string> table_topics() {
    std::vector<std::string> topics;
    const char* alert[] = {"logs/public/x", "logs/public/internal", "logs/public/a/b", "logs/public", "logs/public/",
                           "logs/public/+", "logs/public/#", "logs/private/mine", "logs/private/other",
                           "logs/private/+", "logs/alice-01", "logs/ops-01", "logs/x", "ping/public", "ping/public/y",
                           "ping/private/z", "actions/public", "actions/private", "actions/alice-01",
                           "actions/alice-01/response", "actions/tok-9/response", "actions/ops-01/response",
                           "actions/x/response", "actions/x", "heartbeat", "config", "other/z", "#", "+"};
    const char* view[] = {"status", "feed/news/sport", "feed/news/weather", "feed/private/x", "feed/private/#",
                          "feed/private/+", "feed/internal/x", "feed/open/a", "feed/x/y", "feed/x/y/z",
                          "states/a/b", "states/line1/x", "states/line1/secret", "states/+/x", "states/a/#",
                          "states/a", "states/a/", "states//b", "other/x", "#"};
    for (const char* level : {"0a1b2c3d/", "", "+/", "0a1b2c3e/", "s1/", "s2/"}) {
        for (const char* rest : alert) topics.push_back(std::string("brixalert/") + level + rest);
        for (const char* rest : view) topics.push_back(std::string("brixview/") + level + rest);
    }
    for (const char* topic : {"inbox/p1/x", "inbox/p1/", "inbox/p1/a/b", "inbox/p2/x", "inbox/p1/+", "inbox/p1/#",
                              "other/topic", "", "brixalert", "brixview/0a1b2c3d", "brixalert/0A1B2C3D/x",
                              "brixview/feed/internal/x"}) {
        topics.push_back(topic);
    }
    return topics;
}

// Every topic is asked with each access value by each user and once without a session. 306 topics
// times 3 accesses times 11 clients is 10,098 requests per round, run once with a server id and
// once without.
TEST_F(ToolSameness, TableOfEveryFamilyAndClientKind) {
    int serial = 0;
    for (const std::optional<std::string>& server_id : {std::optional<std::string>("0a1b2c3d"),
                                                        std::optional<std::string>()}) {
        round r;
        r.label = server_id ? "table, identity known" : "table, identity unknown";
        r.snapshot = table_snapshot;
        r.server_id = server_id;
        r.prefixes = {"brixview/feed/internal", "brixview/+/feed/open/secret"};
        r.users = table_users();
        const std::vector<std::string> topics = table_topics();
        for (const std::string& topic : topics) {
            for (int access : {1, 2, 4}) {
                // u equal to users.size() is the extra pass with no session.
                for (size_t u = 0; u <= r.users.size(); ++u) {
                    r.requests.push_back({u < r.users.size() ? std::optional<size_t>(u) : std::nullopt, access, topic});
                }
            }
        }
        expect_same(r, ++serial);
    }
    RecordProperty("compared", static_cast<int>(compared_));
}

// A generator of snapshots, sessions and topics from pools that reach
// every rule, wildcard and cut the decision knows.
class request_generator {
public:
    // A fixed seed makes every round, and so every failure, reproducible.
    explicit request_generator(uint32_t seed) : random_(seed) {}

    // Each round draws server id, prefixes, answers, snapshot and then requests, in this order.
    // The order fixes which random numbers each step draws, so reordering changes every later
    // round for the same seed.
    round make_round(int number, size_t requests) {
        round r;
        r.label = "random round " + std::to_string(number);
        r.server_id = pick(2) == 0 ? std::nullopt : std::optional<std::string>("0a1b2c3d");
        for (const char* prefix : {"brixview/feed/internal", "brixview/+/feed/x", "brixview/0a1b2c3d/feed/p"}) {
            if (pick(3) == 0) r.prefixes.push_back(prefix);
        }
        const char* names[] = {"u0", "u1", "u2", "u3", "plugin_key_a", "plugin_key_b", "r1", "r2", "d1", "d2"};
        for (const char* name : names) r.users.push_back({name, make_answer(name)});
        r.snapshot = make_snapshot(names);
        for (size_t i = 0; i < requests; ++i) {
            request q;
            // About one request in eight has no session.
            if (pick(8) != 0) q.user = pick(r.users.size());
            q.access = std::vector<int>{1, 2, 4}[pick(3)];
            q.topic = make_topic();
            r.requests.push_back(std::move(q));
        }
        return r;
    }

private:
    // Returns 0 to n-1 from the shared generator.
    size_t pick(size_t n) { return static_cast<size_t>(random_() % n); }
    template <size_t N>
    const char* one_of(const char* const (&pool)[N]) { return pool[pick(N)]; }

    // About three answers in four have a features member, holding zero, one or two entries, so it
    // may be an empty string. topic_id, when present, is T1 or empty. Names starting with r or d
    // get a scope_sid or a publish_sid, and u3 sometimes gets a scope_sid as well.
    std::string make_answer(const std::string& name) {
        static const char* const features[] = {"*", "feed.private", "feed.*", "a.*", "topic_id=T2", "x", "feed.priv*"};
        std::string answer = "{";
        auto add = [&answer](const std::string& key, const std::string& value) {
            if (answer.size() > 1) answer += ",";
            answer += "\"" + key + "\":\"" + value + "\"";
        };
        if (pick(4) != 0) {
            std::string list;
            for (size_t n = pick(3); n > 0; --n) list += std::string(list.empty() ? "" : " ") + one_of(features);
            add("features", list);
        }
        if (pick(2) == 0) add("topic_id", pick(2) == 0 ? "T1" : "");
        if (name[0] == 'r') add("scope_sid", name == "r1" ? "s1" : "s2");
        if (name[0] == 'd') add("publish_sid", name == "d1" ? "p1" : "p2");
        if (name == "u3" && pick(2) == 0) add("scope_sid", "s1");
        return answer + "}";
    }

    // The text may lack its TS header and holds up to three rule lines. Each user has a one in six
    // chance of no F line; otherwise it gets zero to three patterns and a one in three chance of
    // an X line. The pools include entries such as a[b and @admin, which both sides must decide
    // alike.
    std::string make_snapshot(const char* const (&names)[10]) {
        static const char* const patterns[] = {
            "logs.public.*", "logs.private.x", "logs.private.*", "pings.*", "actions.public", "actions.public.*",
            "actions.private", "actions.private._", "actions.*", "states.a.*", "states.a.b", "states.+.b",
            "relay.s1.logs.public.*", "relay.[s1|s2].states.*", "relay.s1.logs.private.[x|y]", "feed.news.*",
            "feed.[news|x].*", "feed.open", "*", "@admin", "logs.[public|private].x", "a[b", "logs.*"};
        static const char* const rules[] = {
            "R 4 brixview/+/feed/+/+ feed.{1}.{2}", "R 1 brixview/+/feed/news/+ feed.news.{1} public",
            "R -1 brixview/+/feed/open/# feed.open", "R 1 brixview/+/feed/+ {0}.{1}.{5}", "R 2 brixview/+/feed/# x",
            "R 1 brixview/0a1b2c3d/feed/x/+ feed.x.{1} public", "R 3 brixview/# never"};
        static const char* const filters[] = {"brixalert/+/heartbeat", "brixalert/+/logs/#", "brixview/+/feed/#",
                                              "brixview/+/states/#", "brixalert/#", "brixview/0a1b2c3d/status", "#"};
        std::string text = pick(2) == 0 ? "TS 1\n" : "";
        for (size_t n = pick(4); n > 0; --n) text += std::string(one_of(rules)) + "\n";
        for (const char* name : names) {
            if (pick(6) == 0) continue;  // no F line at all
            std::string line = std::string("F ") + name;
            for (size_t n = pick(4); n > 0; --n) line += std::string(" ") + one_of(patterns);
            text += line + "\n";
            if (pick(3) == 0) text += std::string("X ") + name + " " + one_of(patterns) + "\n";
        }
        for (const char* name : {"plugin_key_a", "plugin_key_b"}) {
            if (pick(4) == 0) continue;
            std::string line = std::string("S ") + name;
            for (size_t n = pick(3); n > 0; --n) line += std::string(" ") + one_of(filters);
            text += line + "\n";
        }
        return text;
    }

    // A topic is a root, a second level and a rest. One in ten gets a second rest after a slash,
    // and one in forty gets a run of 130 to 329 n characters.
    std::string make_topic() {
        static const char* const roots[] = {"brixalert/", "brixview/", "inbox/", "other/", "brixalert", ""};
        static const char* const levels[] = {"0a1b2c3d/", "", "+/", "0a1b2c3e/", "s1/", "s2/", "p1/", "ABCDEF01/"};
        static const char* const rests[] = {
            "logs/public/x", "logs/private/x", "logs/private/y", "logs/public/+", "logs/private/#", "logs/public",
            "ping/public/q", "ping/private/x", "logs/T1", "logs/T2", "actions/public", "actions/private",
            "actions/T1/response", "actions/T2/response", "actions/z/response", "actions/T1", "heartbeat", "config",
            "status", "feed/news/s", "feed/private/x", "feed/private/+", "feed/private/#x", "feed/internal/q",
            "feed/open/a", "feed/x/y", "feed/p", "feed/a/b", "states/a/b", "states/a/b/c", "states/+/b", "states/a/#",
            "states/a", "states/x/b", "#", "+", "x", ""};
        std::string topic = std::string(one_of(roots)) + one_of(levels) + one_of(rests);
        if (pick(10) == 0) topic += std::string("/") + one_of(rests);
        if (pick(40) == 0) topic += std::string(static_cast<size_t>(130 + pick(200)), 'n');  // names cut at 127/255
        return topic;
    }

    std::mt19937 random_;
};

// Eight rounds of 1,250 requests give 10,000. Serials start at 101, so these files never share a
// name with the table's serials 1 and 2.
TEST_F(ToolSameness, TenThousandGeneratedRequests) {
    request_generator generator(15);
    int serial = 100;
    for (int number = 1; number <= 8; ++number) expect_same(generator.make_round(number, 1250), ++serial);
    EXPECT_GE(compared_, 10000u);
}

}  // namespace
