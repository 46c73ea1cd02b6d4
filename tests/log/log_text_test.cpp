// The texts of the log: client texts quoted, escaped and cut so they can
// neither end a line nor forge one; each kind of line with its facts; and
// a line that outgrows its buffer cut, not overrun.
#include <gtest/gtest.h>

#include <string>

#include "log/event_lines.h"
#include "log/log_line.h"

namespace {

// Length and text are zeroed by hand instead of by start_log_line, so the returned string is
// exactly what append_quoted produced.
std::string quoted(const char* value, size_t limit) {
    bx::log_line line{};
    line.length = 0;
    line.text[0] = '\0';
    bx::append_quoted(line, value, limit);
    return line.text;
}

TEST(LogText, ClientTextsAreEscapedAndCut) {
    struct text_case {
        const char* name;
        std::string value;
        size_t limit;
        std::string expected;
    };
    // 600 bytes against a limit of 512 keeps 512 and puts " (cut)" after the closing quote. A text
    // of exactly 512 is kept whole. In the escape case, with a limit of 5, "abc" takes 3 bytes and
    // the line feed's four-byte \x0a would pass the limit, so it is dropped whole and the text is
    // marked cut.
    const std::string long_topic(600, 'a');
    const text_case cases[] = {
        {"plain", "alice", 128, "\"alice\""},
        {"empty", "", 128, "\"\""},
        {"a line feed cannot end the line", "x\nbx_auth: login accepted", 128,
         "\"x\\x0abx_auth: login accepted\""},
        {"carriage return, tab, escape, DEL", "\r\t\x1b\x7f", 128, "\"\\x0d\\x09\\x1b\\x7f\""},
        {"a quote cannot close the text", "a\" user \"root", 128, "\"a\\\" user \\\"root\""},
        {"a backslash is doubled", "a\\b", 128, "\"a\\\\b\""},
        {"bytes above ASCII", "\xc3\xa9\xe2\x80\xae", 128, "\"\\xc3\\xa9\\xe2\\x80\\xae\""},
        {"a printf conversion stays text", "%s%n", 128, "\"%s%n\""},
        {"cut at the limit", long_topic, 512, "\"" + std::string(512, 'a') + "\" (cut)"},
        {"exactly the limit is not cut", std::string(512, 'a'), 512, "\"" + std::string(512, 'a') + "\""},
        {"never cut inside an escape", "abc\n", 5, "\"abc\" (cut)"},
    };
    for (const text_case& c : cases) EXPECT_EQ(quoted(c.value.c_str(), c.limit), c.expected) << c.name;
    // A null text becomes the bare word none, with no quotes, unlike the empty text, which gives
    // "".
    EXPECT_EQ(quoted(nullptr, 128), "none");
}

// A quoted text near the buffer's end is cut sooner, so its closing quote
// and the cut mark still fit; without room for them it is left out.
TEST(LogText, QuotedTextAtTheBufferEndStillCloses) {
    // left counts the bytes free before the byte kept for the terminator. The opening quote,
    // closing quote and " (cut)" need 8. So below 8 nothing is appended, and at 8 only "" (cut)
    // fits. Each escaped quote then takes 2 more bytes: left 20 gives (20 - 8) / 2 = 6 of them,
    // and left 9 gives 0, leaving one byte unused.
    for (size_t left : {0u, 1u, 7u, 8u, 9u, 10u, 20u}) {
        bx::log_line line;
        bx::start_log_line(line);
        const size_t start = sizeof line.text - 1 - left;
        // Pads with plain words from whatever length start_log_line left up to start, so the
        // quoted text begins exactly there.
        bx::append_words(line, std::string(start - line.length, 'w').c_str());
        ASSERT_EQ(line.length, start);
        bx::append_quoted(line, std::string(100, '"').c_str(), 128);
        std::string expected;
        if (left >= 8) {
            expected = "\"";
            for (size_t i = 0; i < (left - 8) / 2; ++i) expected += "\\\"";
            expected += "\" (cut)";
        }
        EXPECT_EQ(std::string(line.text + start), expected) << left << " bytes left";
    }
}

// Three appends of 5000 bytes each overflow the buffer. Length must stop at its size minus one,
// with the text terminated there so strlen agrees.
TEST(LogText, LineLongerThanItsBufferIsCut) {
    bx::log_line line;
    bx::start_log_line(line);
    const std::string words(5000, 'w');
    bx::append_words(line, words.c_str());
    bx::append_quoted(line, words.c_str(), 5000);
    bx::append_format(line, "%s", words.c_str());
    EXPECT_EQ(line.length, sizeof line.text - 1);
    EXPECT_EQ(std::string(line.text).size(), sizeof line.text - 1);
}

TEST(LogText, EachKindOfLine) {
    using bx::exchange_failure;
    using bx::login_refusal;
    // Every line case shares these client facts. refused wraps describe_login_refused, and built
    // runs any describe function on a fresh line.
    const bx::client_facts client{"alice", "sub-1", "127.0.0.1"};
    struct line_case {
        const char* name;
        std::string text;
        const char* expected;
    };
    auto refused = [&](bx::refusal_facts facts) {
        bx::log_line line;
        bx::describe_login_refused(line, client, facts);
        return std::string(line.text);
    };
    auto built = [](auto describe) {
        bx::log_line line;
        describe(line);
        return std::string(line.text);
    };
    bx::load_report load{};
    load.opened = true;
    load.grants = 2;
    load.exclusion_lines = 1;
    load.rules = 1;
    load.key_topics = 1;
    load.key_lines = 3;
    load.ts_mark = true;
    load.ignored = 7;
    const int32_t ignored[] = {12, 3, 9, 30, 31};
    std::copy(ignored, ignored + 5, load.first_ignored);
    load.revoked = 1;
    load.microseconds = 2045;
    // A zeroed report, with opened false, gives only the could-not-be-opened line.
    bx::load_report unopened{};
    const line_case cases[] = {
        {"refused by status", refused({login_refusal::service_status, 401, exchange_failure::none}),
         "bx_auth: login refused: user \"alice\", client \"sub-1\", address \"127.0.0.1\": "
         "the auth service answered 401"},
        {"unreachable", refused({login_refusal::service_failure, -1, exchange_failure::unreachable}),
         "bx_auth: login refused: user \"alice\", client \"sub-1\", address \"127.0.0.1\": "
         "the auth service could not be reached"},
        {"time-out", refused({login_refusal::service_failure, -1, exchange_failure::timed_out}),
         "bx_auth: login refused: user \"alice\", client \"sub-1\", address \"127.0.0.1\": "
         "the auth service gave no complete answer in time"},
        {"not HTTP", refused({login_refusal::service_failure, -1, exchange_failure::not_http}),
         "bx_auth: login refused: user \"alice\", client \"sub-1\", address \"127.0.0.1\": "
         "no HTTP status line in the auth service's answer"},
        {"revoked in flight", refused({login_refusal::revoked_in_flight, 200, exchange_failure::none}),
         "bx_auth: login refused: user \"alice\", client \"sub-1\", address \"127.0.0.1\": "
         "the user's credential key changed while the auth service was asked"},
        {"accepted", built([&](bx::log_line& l) { bx::describe_login_accepted(l, client, true); }),
         "bx_auth: login accepted: user \"alice\", client \"sub-1\", address \"127.0.0.1\""},
        {"accepted without a session",
         built([&](bx::log_line& l) { bx::describe_login_accepted(l, {"bob", nullptr, nullptr}, false); }),
         "bx_auth: login accepted: user \"bob\", client none, address none; "
         "no session kept: the session table is full and cannot grow"},
        {"denied", built([&](bx::log_line& l) {
             bx::deciding_step why;
             // The recorder is bound to why, and record is called with its context.
             // describe_access_denied then writes the recorded step. This one has a template but
             // no parts, so its text appears unquoted.
             const bx::step_recorder recorder = bx::deciding_step_recorder(why);
             const bx::decision_step step{bx::step_kind::rule, "rule: status is open", {}, "rule: status is open",
                                          nullptr, 0};
             recorder.record(recorder.context, step);
             bx::describe_access_denied(l, bx::access_kind::write, client, why, "/s.txt", "a/b");
         }),
         "bx_auth: access denied: write by client \"sub-1\", user \"alice\": rule: status is open; topic \"a/b\""},
        {"denied: the steps' texts quoted, the file named", built([&](bx::log_line& l) {
             bx::deciding_step why;
             const bx::step_recorder recorder = bx::deciding_step_recorder(why);
             const char* const user[] = {"alice"};
             const char* const question[] = {"logs.private.x", "alice", "refuse"};
             const char* const answer[] = {"refuse"};
             // In a template, %q marks a part that is quoted and escaped, and %s a part written as
             // is. So alice and logs.private.x are quoted, while refuse is not. The answer step's
             // position, holding 3, makes the line end that step with the quoted file name and :3,
             // with the path's backslash doubled.
             const bx::decision_step steps[] = {
                 {bx::step_kind::client, "client: alice, logged in", {}, "client: %q, logged in", user, 1},
                 {bx::step_kind::grant, "grant asked: logs.private.x of alice, default refuse", {},
                  "grant asked: %q of %q, default %s", question, 3},
                 {bx::step_kind::answer, "answered by the default, refuse (no pattern of the F line names it)",
                  {'F', 3, 0, -1}, "answered by the default, %s (no pattern of the F line names it)", answer, 1},
             };
             for (const bx::decision_step& step : steps) recorder.record(recorder.context, step);
             bx::describe_access_denied(l, bx::access_kind::read, client, why, "/s\\t.txt",
                                        "brixalert/0a1b2c3d/logs/private/x");
         }),
         "bx_auth: access denied: read by client \"sub-1\", user \"alice\": client: \"alice\", logged in; "
         "grant asked: \"logs.private.x\" of \"alice\", default refuse; answered by the default, refuse (no pattern "
         "of the F line names it): \"/s\\\\t.txt\":3; topic \"brixalert/0a1b2c3d/logs/private/x\""},
        {"denied: steps without their parts are quoted whole", built([&](bx::log_line& l) {
             bx::deciding_step why;
             const bx::step_recorder recorder = bx::deciding_step_recorder(why);
             // A step without a template is written as its whole text in quotes, with the inner
             // quotes escaped, so nothing it holds can pass for the line's own words.
             const bx::decision_step step{bx::step_kind::rule, "rule: \"x\"", {}, nullptr, nullptr, 0};
             recorder.record(recorder.context, step);
             bx::describe_access_denied(l, bx::access_kind::write, client, why, "/s.txt", "a/b");
         }),
         "bx_auth: access denied: write by client \"sub-1\", user \"alice\": \"rule: \\\"x\\\"\"; topic \"a/b\""},
        {"revocation", built([](bx::log_line& l) { bx::describe_revocation(l, "ops", 2, true); }),
         "bx_auth: revoked: user \"ops\", whose credential key changed or disappeared in the snapshot; "
         "2 sessions dropped; the broker was asked to disconnect the user's clients"},
        {"revocation without a kick", built([](bx::log_line& l) { bx::describe_revocation(l, "ops", 1, false); }),
         "bx_auth: revoked: user \"ops\", whose credential key changed or disappeared in the snapshot; "
         "1 session dropped; the broker offers no way to disconnect the user's clients"},
        {"load", built([&](bx::log_line& l) { bx::describe_snapshot_load(l, "/s.txt", load); }),
         "bx_auth: snapshot \"/s.txt\" loaded: 2 F, 1 X, 1 R, 1 S, 3 K lines; TS mark present; "
         "7 lines ignored (line 3, line 9, line 12, line 30, line 31, ...); 1 user with a changed key; 2.045 ms"},
        {"load not opened", built([&](bx::log_line& l) { bx::describe_snapshot_load(l, "/s.txt", unopened); }),
         "bx_auth: snapshot \"/s.txt\" could not be opened; the tables in force stay"},
        {"identity learnt", built([](bx::log_line& l) { bx::describe_identity_change(l, "", "0a1b2c3d"); }),
         "bx_auth: server identity \"0a1b2c3d\" learnt from the auth service"},
        {"identity replaced", built([](bx::log_line& l) { bx::describe_identity_change(l, "0a1b2c3d", "ffff0000"); }),
         "bx_auth: server identity \"ffff0000\" from the auth service replaces \"0a1b2c3d\""},
        {"held back", built([](bx::log_line& l) { bx::describe_suppressed_lines(l, 9900); }),
         "bx_auth: 9900 lines held back: at most 100 lines a second are written"},
        {"unknown setting", built([](bx::log_line& l) { bx::describe_unknown_log_setting(l, "verbose"); }),
         "bx_auth: the option log has an unknown value \"verbose\"; nothing is logged "
         "(the values are off, refusals and all)"},
    };
    // Each case is named in its failure message, so a mismatch shows which kind of line broke.
    for (const line_case& c : cases) EXPECT_EQ(c.text, c.expected) << c.name;
}

}  // namespace
