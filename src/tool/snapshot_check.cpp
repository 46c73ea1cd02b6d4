// The findings of `bx-auth check`; see the header. The parser's observer
// gives the lines it ignored; the tables give what is stored but can never
// count in full (later records of a user, rules that never apply, template
// placeholders without a capture, patterns that match only their own text).
#include "tool/snapshot_check.h"

#include <algorithm>
#include <set>
#include <string_view>

namespace bx_tool {
namespace {

// The order of the tests decides the message. "Fx" gives "the record letter F is not followed by
// exactly one space", "TSx" gives the TS message, and "T" gives "an unknown record letter T".
std::string why_not_a_record(std::string_view text) {
    if (text.empty()) return "an empty line";
    const unsigned char first = static_cast<unsigned char>(text[0]);
    if (first == ' ' || first == '\t') return "starts with a blank";
    if (first >= 'a' && first <= 'z') return "starts with a lower-case letter";
    if (text.rfind("TS", 0) == 0) return "TS without one space after it: no TS mark";
    if (std::string_view("FXRSK").find(text[0]) != std::string_view::npos) {
        return std::string("the record letter ") + text[0] + " is not followed by exactly one space";
    }
    if (first >= 'A' && first <= 'Z') return std::string("an unknown record letter ") + text[0];
    return "starts with neither a record letter nor #";
}

std::string why_ignored(const loaded_snapshot& snapshot, const ignored_line& ignored) {
    switch (ignored.problem) {
        case bx::line_problem::not_a_record: return why_not_a_record(snapshot.line_text(ignored.line));
        case bx::line_problem::missing_username: return "no username after the record letter";
        case bx::line_problem::rule_too_short: return "an R line needs access, filter and grant template";
        case bx::line_problem::key_too_short: return "a K line needs a username and a key";
        case bx::line_problem::exclusion_without_grants: return "an X line with no earlier F line of its user";
        case bx::line_problem::no_memory: return "no memory to store the line";
    }
    // Returned for a problem value none of the cases above names.
    return "ignored";
}

bool only_blanks(std::string_view text) {
    // True for an empty line as well.
    return text.find_first_not_of(" \t\r") == std::string_view::npos;
}

// Why a pattern can only ever match its own literal text, or "".
std::string literal_only_pattern(std::string_view pattern) {
    // The only test is a '[' with no ']' after it. "a[b" is reported; "a[b]" and "a]b[c]" are not.
    size_t open = pattern.find('[');
    if (open != std::string_view::npos && pattern.find(']', open + 1) == std::string_view::npos) {
        return "has a '[' without a ']' after it";
    }
    return "";
}

// Placeholders {n} of a template that name no capture of the filter.
std::string missing_captures(const char* filter, const char* grant_template) {
    long captures = 0;
    // Counts '+' in the filter up to its first '#'. Placeholders are numbered from 0, so
    // `captures` '+' make {0} to {captures-1} valid.
    for (const char* c = filter; *c != '\0' && *c != '#'; ++c) captures += *c == '+' ? 1 : 0;
    std::string found;
    for (const char* c = grant_template; *c != '\0'; ++c) {
        if (*c != '{' || c[1] < '0' || c[1] > '9') continue;
        const char* end = c + 1;
        long index = 0;
        while (*end >= '0' && *end <= '9') {
            // Stops growing at one million, so a long run of digits cannot overflow `index`. It
            // still ends up at least `captures`.
            if (index < 1000000) index = index * 10 + (*end - '0');
            ++end;
        }
        // Example: filter "a/+/+" has 2 captures. Template "x/{0}/{2}" reports "{2}". "{7" without
        // a closing brace is not reported.
        if (*end == '}' && index >= captures) found += (found.empty() ? "" : ", ") + std::string(c, end + 1);
    }
    if (found.empty()) return "";
    return "placeholder " + found + " names no capture (the filter has " + std::to_string(captures) +
           " '+') and stays as written";
}

void check_patterns(bx::text_list_walk patterns, int32_t line, const char* kind,
                    std::vector<snapshot_finding>& findings) {
    for (const char* pattern = patterns.next(); pattern != nullptr; pattern = patterns.next()) {
        std::string why = literal_only_pattern(pattern);
        if (!why.empty()) {
            // Reported as used in part, on the record's own line.
            findings.push_back({line, false, std::string(kind) + " pattern " + pattern + " " + why +
                                                 ": it matches only its own text"});
        }
    }
}

}  // namespace

std::vector<snapshot_finding> check_snapshot(const loaded_snapshot& snapshot) {
    std::vector<snapshot_finding> findings;
    for (const ignored_line& ignored : snapshot.ignored()) {
        // Blank lines the parser ignored are not findings.
        if (ignored.problem == bx::line_problem::not_a_record && only_blanks(snapshot.line_text(ignored.line))) continue;
        findings.push_back({ignored.line, true, why_ignored(snapshot, ignored)});
    }
    const bx::permission_snapshot& tables = snapshot.tables();
    std::set<std::string> seen;
    for (int32_t i = 0; i < tables.grants.count; ++i) {
        const bx::user_grants& record = tables.grants.records[i];
        const char* username = bx::table_text(tables, record.username);
        // Records with no username are skipped, and they take no part in the duplicate test.
        if (username == nullptr) continue;
        // For a second F record of a user, only the duplicate is reported. Its patterns are not
        // checked, because the record never counts.
        if (!seen.insert(username).second) {
            findings.push_back({record.line, true, std::string("a second F line of ") + username +
                                                       ": only the first counts"});
            continue;
        }
        check_patterns(bx::grants_of(tables, record), record.line, "grant", findings);
        bx::text_list_walk exclusions = bx::exclusions_of(tables, record);
        // `item` counts exclusions within this record, so exclusion_line can map each one back to
        // the X line that added it. That gives 0 when no line is known.
        int32_t item = 0;
        for (const char* pattern = exclusions.next(); pattern != nullptr; pattern = exclusions.next(), ++item) {
            std::string why = literal_only_pattern(pattern);
            if (why.empty()) continue;
            findings.push_back({snapshot.exclusion_line(i, item), false,
                                std::string("exclusion pattern ") + pattern + " " + why +
                                    ": it matches only its own text"});
        }
    }
    seen.clear();
    for (int32_t i = 0; i < tables.key_topics_table.count; ++i) {
        const bx::key_topics& record = tables.key_topics_table.records[i];
        const char* username = bx::table_text(tables, record.username);
        if (username == nullptr) continue;
        // Nothing else is checked on S records, so this branch needs no `continue`.
        if (!seen.insert(username).second) {
            findings.push_back({record.line, true, std::string("a second S line of ") + username +
                                                       ": only the first counts"});
        }
    }
    for (int32_t i = 0; i < tables.rules.count; ++i) {
        const bx::access_rule& rule = tables.rules.records[i];
        // Any access outside 1, 2, 4 and -1 is reported as never applying. Its template is then
        // not checked.
        if (rule.access != 1 && rule.access != 2 && rule.access != 4 && rule.access != -1) {
            findings.push_back({rule.line, true, "access " + std::to_string(rule.access) +
                                                     " is none of 1, 2, 4, -1: the rule never applies"});
            continue;
        }
        // A rule missing its filter or template text has no placeholders to compare.
        if (rule.filter == bx::no_text || rule.grant_template == bx::no_text) continue;
        std::string why = missing_captures(bx::table_text(tables, rule.filter), bx::table_text(tables, rule.grant_template));
        if (!why.empty()) findings.push_back({rule.line, false, why});
    }
    seen.clear();
    for (const key_line& key : snapshot.key_lines()) {
        // Without a TS mark, every K line is reported. With one, only a repeated username is.
        if (!snapshot.has_ts_mark()) {
            findings.push_back({key.line, true, "a K line in a file without a TS mark: the key list is discarded"});
        } else if (!seen.insert(key.username).second) {
            findings.push_back({key.line, true, "a second K line of " + key.username + ": only the first counts"});
        }
    }
    // A stable sort keeps the order of the checks among findings on the same line.
    std::stable_sort(findings.begin(), findings.end(),
                     [](const snapshot_finding& a, const snapshot_finding& b) { return a.line < b.line; });
    return findings;
}

snapshot_summary summarize_snapshot(const loaded_snapshot& snapshot) {
    const bx::permission_snapshot& tables = snapshot.tables();
    snapshot_summary summary;
    summary.grants = tables.grants.count;
    summary.exclusions = snapshot.exclusion_lines();
    summary.rules = tables.rules.count;
    summary.key_topics = tables.key_topics_table.count;
    summary.keys = static_cast<int32_t>(snapshot.key_lines().size());
    summary.ts_mark = snapshot.has_ts_mark();
    // Counts distinct usernames across F, S and K lines, so a user with both an F and an S line
    // counts once. The views point into the snapshot's own storage, which outlives this set.
    std::set<std::string_view> users;
    for (int32_t i = 0; i < tables.grants.count; ++i) {
        if (const char* username = bx::table_text(tables, tables.grants.records[i].username)) users.insert(username);
    }
    for (int32_t i = 0; i < tables.key_topics_table.count; ++i) {
        const char* username = bx::table_text(tables, tables.key_topics_table.records[i].username);
        if (username != nullptr) users.insert(username);
    }
    for (const key_line& key : snapshot.key_lines()) users.insert(key.username);
    summary.users = static_cast<int32_t>(users.size());
    return summary;
}

}  // namespace bx_tool
