// The texts of the log's lines; see the header.
#include "log/event_lines.h"

#include <algorithm>

namespace bx {
namespace {

// Each of the three texts is quoted and cut at name_limit; a null one comes out as none.
void append_client(log_line& line, const client_facts& client) {
    append_words(line, "user ");
    append_quoted(line, client.username, name_limit);
    append_words(line, ", client ");
    append_quoted(line, client.client_id, name_limit);
    append_words(line, ", address ");
    append_quoted(line, client.address, name_limit);
}

// exchange_failure::none and any unlisted value leave the switch and get the closing words.
const char* failure_words(exchange_failure failure) {
    switch (failure) {
        case exchange_failure::no_memory: return "out of memory for the auth service's exchange";
        case exchange_failure::unreachable: return "the auth service could not be reached";
        case exchange_failure::timed_out: return "the auth service gave no complete answer in time";
        case exchange_failure::not_http: return "no HTTP status line in the auth service's answer";
        case exchange_failure::none: break;
    }
    return "the auth service gave no status";
}

// Each case appends one clause and returns. A reason outside the enum appends nothing, so the line
// ends in ": ".
void append_refusal(log_line& line, const refusal_facts& refusal) {
    switch (refusal.reason) {
        case login_refusal::no_username: append_words(line, "no username"); return;
        case login_refusal::no_password: append_words(line, "no password"); return;
        case login_refusal::username_too_long: append_words(line, "the username is longer than 255 bytes"); return;
        case login_refusal::no_client_id: append_words(line, "the broker gave no client id to keep"); return;
        case login_refusal::no_memory: append_words(line, "out of memory"); return;
        case login_refusal::service_status:
            // The status is read only for this reason, and the failure only for service_failure.
            append_format(line, "the auth service answered %d", refusal.status);
            return;
        case login_refusal::service_failure: append_words(line, failure_words(refusal.failure)); return;
        case login_refusal::revoked_in_flight:
            append_words(line, "the user's credential key changed while the auth service was asked");
            return;
        case login_refusal::waited_too_long:
            append_words(line, "waited too long for its turn to ask the auth service");
            return;
    }
}

}  // namespace

// The result reads as: prefix, "login refused: user "U", client "C", address "A": " and then the
// reason.
void describe_login_refused(log_line& line, const client_facts& client, const refusal_facts& refusal) {
    start_log_line(line);
    append_words(line, "login refused: ");
    append_client(line, client);
    append_words(line, ": ");
    append_refusal(line, refusal);
}

void describe_login_accepted(log_line& line, const client_facts& client, bool session_kept) {
    start_log_line(line);
    append_words(line, "login accepted: ");
    append_client(line, client);
    // Only a full session table adds to the line; otherwise it ends after the client.
    if (!session_kept) append_words(line, "; no session kept: the session table is full and cannot grow");
}

void describe_login_too_late(log_line& line, const client_facts& client) {
    start_log_line(line);
    append_words(line, "login too late: ");
    append_client(line, client);
    append_words(line, ": the auth service accepted it after the client had left; no session kept");
}

// The fixed fields come first and then the deciding steps, so only the topic is exposed to a cut
// at the end.
void describe_access_denied(log_line& line, access_kind access, const client_facts& client, const deciding_step& why,
                            const char* snapshot_path, const char* topic) {
    start_log_line(line);
    append_format(line, "access denied: %s by client ", access_kind_word(access));
    append_quoted(line, client.client_id, name_limit);
    append_words(line, ", user ");
    append_quoted(line, client.username, name_limit);
    append_words(line, ": ");
    append_deciding_step(line, why, snapshot_path);
    // The topic comes last: a broker that cuts long lines loses only its end.
    append_words(line, "; topic ");
    append_quoted(line, topic, topic_limit);
}

void describe_revocation(log_line& line, const char* username, int32_t sessions_dropped, bool kicked) {
    start_log_line(line);
    append_words(line, "revoked: user ");
    append_quoted(line, username, name_limit);
    // Plural by count: 1 gives "1 session dropped", while 0 or 2 give "sessions".
    append_format(line, ", whose credential key changed or disappeared in the snapshot; %d session%s dropped; ",
                  static_cast<int>(sessions_dropped), sessions_dropped == 1 ? "" : "s");
    append_words(line, kicked ? "the broker was asked to disconnect the user's clients"
                              : "the broker offers no way to disconnect the user's clients");
}

void describe_snapshot_load(log_line& line, const char* path, const load_report& report) {
    start_log_line(line);
    append_words(line, "snapshot ");
    append_quoted(line, path, path_limit);
    // A report that was not opened writes only why. abandoned separates a file that could not be
    // loaded whole from one that could not be opened, and in both cases the tables in force stay.
    if (!report.opened) {
        append_words(line, report.abandoned ? " could not be loaded whole (read error, rewritten in place while "
                                              "read, or memory short); the tables in force stay"
                                            : " could not be opened; the tables in force stay");
        return;
    }
    // Each count is cast to int for %d. The "s" is dropped only when exactly one line was ignored.
    append_format(line, " loaded: %d F, %d X, %d R, %d S, %d K lines; TS mark %s; %d line%s ignored",
                  static_cast<int>(report.grants), static_cast<int>(report.exclusion_lines),
                  static_cast<int>(report.rules), static_cast<int>(report.key_topics),
                  static_cast<int>(report.key_lines), report.ts_mark ? "present" : "absent (key list kept)",
                  static_cast<int>(report.ignored), report.ignored == 1 ? "" : "s");
    const int32_t named = std::min(report.ignored, ignored_lines_named);
    if (named > 0) {
        int32_t lines[ignored_lines_named];
        std::copy(report.first_ignored, report.first_ignored + named, lines);
        std::sort(lines, lines + named);
        append_words(line, " (");
        for (int32_t i = 0; i < named; ++i) {
            append_format(line, "%sline %d", i > 0 ? ", " : "", static_cast<int>(lines[i]));
        }
        if (report.ignored > named) append_words(line, ", ...");
        append_words(line, ")");
    }
    // Microseconds are split into whole milliseconds and a three-digit fraction: 12345 becomes
    // "12.345 ms" and 7 becomes "0.007 ms".
    append_format(line, "; %d user%s with a changed key; %llu.%03llu ms", static_cast<int>(report.revoked),
                  report.revoked == 1 ? "" : "s", static_cast<unsigned long long>(report.microseconds / 1000),
                  static_cast<unsigned long long>(report.microseconds % 1000));
    // A reload spread over many calls says how, so its longest pause shows.
    if (report.slices > 1) {
        // Written only for a load spread over more than one slice. The longest slice uses the same
        // millisecond split.
        append_format(line, " in %d steps, the longest %llu.%03llu ms", static_cast<int>(report.slices),
                      static_cast<unsigned long long>(report.longest_slice_microseconds / 1000),
                      static_cast<unsigned long long>(report.longest_slice_microseconds % 1000));
    }
}

void describe_identity_change(log_line& line, const char* before, const char* after) {
    start_log_line(line);
    append_words(line, "server identity ");
    append_quoted(line, after, name_limit);
    // A null or empty `before` means no earlier identity, so the line says learnt rather than
    // replaces.
    if (before == nullptr || before[0] == '\0') {
        append_words(line, " learnt from the auth service");
    } else {
        append_words(line, " from the auth service replaces ");
        append_quoted(line, before, name_limit);
    }
}

void describe_suppressed_lines(log_line& line, uint64_t count) {
    start_log_line(line);
    // lines_per_second is cast to unsigned to match %u, and the count to unsigned long long for
    // %llu.
    append_format(line, "%llu line%s held back: at most %u lines a second are written",
                  static_cast<unsigned long long>(count), count == 1 ? "" : "s",
                  static_cast<unsigned>(lines_per_second));
}

void describe_unknown_log_setting(log_line& line, const char* value) {
    start_log_line(line);
    append_words(line, "the option log has an unknown value ");
    // The unknown value is quoted and cut at name_limit like any other outside text.
    append_quoted(line, value, name_limit);
    append_words(line, "; nothing is logged (the values are off, refusals and all)");
}

}  // namespace bx
