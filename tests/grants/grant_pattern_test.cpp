// Grant patterns: the forms of grant_match, bracket groups, a randomized
// comparison of grant_match_alternation with a plain expansion of every
// alternative, hostile patterns, and exhausted memory.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "grants/grant_pattern.h"
#include "grants/reference_expansion.h"
#include "util/alloc.h"

namespace {

// One expectation: whether pattern admits name.
struct match_case {
    const char* pattern;
    const char* name;
    bool expected;
};

// Cases without groups hold for both functions.
const match_case plain_cases[] = {
    {"*", "logs.public.x", true},
    {"*", "", true},
    {"*", "*", true},
    {"@admin", "anything.at.all", true},
    {"@admin", "", true},
    {"@adminx", "a", false},
    {"@admi", "a", false},
    {"**", "a", false},
    {"logs.public.x", "logs.public.x", true},
    {"logs.public.x", "logs.public.y", false},
    {"logs.public.x", "logs.public.xy", false},
    {"", "", true},
    {"", "a", false},
    {"Logs.*", "logs.x", false},
    {"logs.*", "logs.public.x", true},
    {"logs.*", "logs.", true},
    {"logs.*", "logs", false},
    {"logs.*", "logsx", false},
    {"logs.*", "log", false},
    {"logs*", "logs", false},
    {"logs*", "logsx", false},
    {"logs*", "logs*", true},
    {"a.*.b", "a.x.b", false},
    {"a.*.b", "a.*.b", true},
    {".*", ".x", true},
    {".*", ".", true},
    {".*", "x.", false},
    {".*", "", false},
    {"*.*", "*.x", true},
    {"*.*", "a.x", false},
    {"a]b", "a]b", true},
    {"a]b", "ab", false},
    {"a|b", "a", false},
    {"a|b", "a|b", true},
};

// Both functions must agree on patterns with no group. The cases show that '*' and '@admin' admit
// every name, a trailing '.*' needs its dot, any other '*' is literal, and ']' and '|' outside a
// group are literal too.
TEST(GrantPatternTest, FormsWithoutGroups) {
    for (const match_case& c : plain_cases) {
        EXPECT_EQ(bx::grant_match(c.pattern, c.name), c.expected)
            << "grant_match '" << c.pattern << "' vs '" << c.name << "'";
        EXPECT_EQ(bx::grant_match_alternation(c.pattern, c.name), c.expected)
            << "grant_match_alternation '" << c.pattern << "' vs '" << c.name << "'";
    }
}

// A null on either side gives false before any pattern rule applies.
TEST(GrantPatternTest, NullPatternOrNameMatchesNothing) {
    EXPECT_FALSE(bx::grant_match(nullptr, "a"));
    EXPECT_FALSE(bx::grant_match("*", nullptr));
    EXPECT_FALSE(bx::grant_match(nullptr, nullptr));
    EXPECT_FALSE(bx::grant_match_alternation(nullptr, "a"));
    // Even a pattern whose only expansion is '*' answers false for a null name.
    EXPECT_FALSE(bx::grant_match_alternation("[*]", nullptr));
    EXPECT_FALSE(bx::grant_match_alternation("*", nullptr));
}

TEST(GrantPatternTest, BracketGroups) {
    // A group splits on '|' and may hold empty alternatives, so '[a|]x' admits both 'ax' and 'x'.
    // A '[' with no later ']' is literal, and a '[' inside a group belongs to its alternative, so
    // '[a[b|c]d' gives 'a[bd' or 'cd'. An expansion such as '[@ad|x]min' that becomes '@admin'
    // admits every name.
    const match_case cases[] = {
        {"relay.[s1|s2].logs.*", "relay.s2.logs.public.a", true},
        {"relay.[s1|s2].logs.*", "relay.s1.logs.", true},
        {"relay.[s1|s2].logs.*", "relay.s3.logs.public.a", false},
        {"relay.[s1|s2].logs.*", "relay.s1.logs", false},
        {"[a|b][c|d]", "bd", true},
        {"[a|b][c|d]", "ac", true},
        {"[a|b][c|d]", "ab", false},
        {"[a|b][c|d]", "[a|b][c|d]", false},
        {"x[]y", "xy", true},
        {"x[]y", "x[]y", false},
        {"[a|]x", "ax", true},
        {"[a|]x", "x", true},
        {"[a|]x", "bx", false},
        {"[|a]x", "x", true},
        {"[a||b]", "", true},
        {"[a||b]", "b", true},
        {"a[b|c", "a[b|c", true},
        {"a[b|c", "ab", false},
        {"a[b|c", "a", false},
        {"[a[b|c]d", "a[bd", true},
        {"[a[b|c]d", "cd", true},
        {"[a[b|c]d", "ad", false},
        {"[a[b|c]d", "bd", false},
        {"]a[b]", "]ab", true},
        {"a[b]]", "ab]", true},
        {"[x]|y", "x|y", true},
        {"a[b|c]d[e", "acd[e", true},
        {"a[b|c]d[e", "acde", false},
        // Expansions that become a whole-name wildcard or the admin mark.
        {"[*|x]", "anything", true},
        {"[x|*]", "anything", true},
        {"[|*]", "", true},
        {"[|*]", "zz", true},
        {"[*|]", "zz", true},
        {"[@admin|]", "zz", true},
        {"[@ad|x]min", "zz", true},
        {"@[admin|x]", "zz", true},
        {"[@|x][ad|y]min", "q", true},
        {"[@|x][ad|y]mi", "q", false},
        {"[*|x]y", "q", false},
        {"*[]", "q", true},
        {"[][]*[|]", "q", true},
        // Dotted prefixes made by a group.
        {"logs[.*|x]", "logs.public", true},
        {"logs[.|x]*", "logs.public", true},
        {"logs[.|x]*", "logsx", false},
        {"logs.[*|x]", "logs.public", true},
        {"[logs.|a]*", "logs.", true},
        {"[logs.|a]*", "logs", false},
        {"[.|a]*", ".x", true},
        {"a[.*|b]", "a.", true},
        {"a[.*|b]", "ab", true},
        {"a[.*|b]", "a", false},
        {"[a.b|a].*", "a.b.c", true},
        {"[a.b|a].*", "a.c", true},
        {"[a.b|a].*", "b.c", false},
        // A '*' inside the name is an ordinary character.
        {"a[*|b]", "a*", true},
        {"a[.|b]*", "a.*", true},
        {"a[*|b].c", "a*.c", true},
    };
    for (const match_case& c : cases) {
        EXPECT_EQ(bx::grant_match_alternation(c.pattern, c.name), c.expected)
            << "'" << c.pattern << "' vs '" << c.name << "'";
    }
}

using bx_test::expand_all;

// This is the exact answer with no expansion limit, so only small patterns belong here.
bool reference_match(const std::string& pattern, const std::string& name) {
    std::vector<std::string> expansions;
    expand_all(pattern, "", expansions);
    return bx_test::reference_match(expansions, name);
}

// The first group's alternatives vary slowest, because expand_all recurses into the tail for each
// alternative in turn.
TEST(GrantPatternTest, ReferenceExpansionOrder) {
    std::vector<std::string> expansions;
    expand_all("x[a|b]y[c|d]", "", expansions);
    EXPECT_EQ(expansions, (std::vector<std::string>{"xayc", "xayd", "xbyc", "xbyd"}));
}

// A fixed seed makes every round repeatable; each of the 30,000 rounds builds a pattern of 0 to 8
// pieces and compares both answers on several names.
TEST(GrantPatternTest, AgreesWithPlainExpansionOnRandomPatterns) {
    const char* pattern_pieces[] = {"a", "b", ".", "*", "[", "]", "|", "@admin", "@", "admin",
                                    ".*", "[a|b]", "[|", "|]", "[.|*]", "ab."};
    const char* name_pieces[] = {"a", "b", ".", "*", "@admin", "[", "|", "]"};
    std::mt19937 random(20261216);
    long compared = 0;
    long matched = 0;
    for (int round = 0; round < 30000; ++round) {
        std::string pattern;
        int pattern_count = static_cast<int>(random() % 9);
        for (int i = 0; i < pattern_count; ++i) {
            pattern += pattern_pieces[random() % std::size(pattern_pieces)];
        }
        std::vector<std::string> expansions;
        expand_all(pattern, "", expansions);
        // Patterns with more than 512 expansions are skipped to keep the reference cheap.
        if (expansions.size() > 512) continue;
        std::vector<std::string> names;
        // Names near an expansion find the matches; random ones the misses.
        const std::string& near = expansions[random() % expansions.size()];
        names.push_back(near);
        names.push_back(near + name_pieces[random() % std::size(name_pieces)]);
        // random() % size is below the length, so this prefix is strictly shorter than near and
        // may be empty.
        if (!near.empty()) names.push_back(near.substr(0, random() % near.size()));
        // An expansion ending in '.*' gets its star replaced, so 'ab.*' becomes 'ab.tail', which
        // tries the dotted-prefix form with a real tail.
        if (near.size() >= 2 && near.substr(near.size() - 2) == ".*") {
            names.push_back(near.substr(0, near.size() - 1) + "tail");
        }
        std::string random_name;
        int name_count = static_cast<int>(random() % 6);
        for (int i = 0; i < name_count; ++i) random_name += name_pieces[random() % std::size(name_pieces)];
        names.push_back(random_name);
        for (const std::string& name : names) {
            bool expected = reference_match(pattern, name);
            // ASSERT stops at the first disagreement and prints the pattern and name.
            ASSERT_EQ(bx::grant_match_alternation(pattern.c_str(), name.c_str()), expected)
                << "'" << pattern << "' vs '" << name << "'";
            ++compared;
            // matched counts the names the reference admits, for the balance check after the loop.
            matched += expected ? 1 : 0;
        }
    }
    // The generator must produce both answers in number to mean anything.
    EXPECT_GT(matched, compared / 10);
    EXPECT_GT(compared - matched, compared / 10);
}

// Hostile patterns must neither exhaust the stack nor take time that grows
// with the product of the group sizes. The bound only catches a run that
// does not finish; the expected cost is far below it.
constexpr auto generous_bound = std::chrono::seconds(10);

// Each pattern repeats its group 200,000 times. With '[|]' the only expansion is the tail, so '.*'
// rejects 'anything' while 'x.*' admits 'x.y'. '[|a]' yields every run of 0 to 200,000 a's,
// '[a|a]' yields only the full run, and '[|*]' can yield a lone '*'.
TEST(GrantPatternTest, TwoHundredThousandGroupsDoNotCrash) {
    struct hostile_case {
        const char* group;
        const char* tail;
        std::string name;
        bool expected;
    };
    // Every length of this run stays live through all the groups, the
    // largest live set such a pattern can keep.
    const std::string a_run(8, 'a');
    const hostile_case cases[] = {
        {"[a|b]", "", "nomatch", false},
        {"[|]", "", "", true},
        {"[|]", "", "x", false},
        {"[|]", ".*", "anything", false},
        {"[|]", "x.*", "x.y", true},
        {"[|a]", "", a_run, true},
        {"[|a]", "b", a_run + "c", false},
        {"[a|a]", "", a_run, false},
        {"[|*]", "", "q", true},
    };
    for (const hostile_case& c : cases) {
        std::string pattern;
        // Reserving the full length up front avoids regrowing a string of about one million bytes.
        pattern.reserve(200000 * std::strlen(c.group) + 8);
        for (int i = 0; i < 200000; ++i) pattern += c.group;
        pattern += c.tail;
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(bx::grant_match_alternation(pattern.c_str(), c.name.c_str()), c.expected)
            << "200000 x " << c.group << c.tail;
        EXPECT_LT(std::chrono::steady_clock::now() - start, generous_bound) << c.group << c.tail;
    }
}

// Forty two-way groups mean 2^40 expansions, far beyond plain listing, and each name is built to
// miss. For example, 80 dots are tried against forty letter-dot pairs and a star, whose every
// expansion starts with a letter.
TEST(GrantPatternTest, FortyGroupsAgainstAnUnmatchedNameFinishAtOnce) {
    struct forty_case {
        const char* group;
        const char* tail;
        std::string name;
    };
    const forty_case cases[] = {
        {"[a|b]", "", "c"},
        {"[a|b]", "", std::string(39, 'a') + "c"},
        {"[a|a]", "b", std::string(40, 'a') + "c"},
        {"[|a]", "b", std::string(40, 'a') + "c"},
        {"[x.|y.]", "z", "x.y.x.y.q"},
        {"[a|b].", "*", std::string(80, '.')},
    };
    for (const forty_case& c : cases) {
        std::string pattern;
        for (int i = 0; i < 40; ++i) pattern += c.group;
        pattern += c.tail;
        auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(bx::grant_match_alternation(pattern.c_str(), c.name.c_str())) << pattern;
        EXPECT_LT(std::chrono::steady_clock::now() - start, generous_bound) << pattern;
    }
}

// With allocation failing from the first attempt, the three patterns containing '[' answer false,
// even the unclosed 'a[b|c', while the patterns without one need no scratch memory and keep their
// answer. After reset, the block count must be back and every case answers true.
TEST(GrantPatternTest, ExhaustedMemoryMeansNoMatch) {
    const match_case cases[] = {
        {"[*|x]", "a", false},
        {"a[b|c", "a[b|c", false},
        {"relay.[s1|s2].logs.*", "relay.s2.logs.x", false},
        {"logs.*", "logs.x", true},  // no group, no scratch memory
        {"*", "a", true},
    };
    for (const match_case& c : cases) {
        long live = bx::alloc_testing::live_blocks();
        bx::alloc_testing::fail_at(1, true);
        EXPECT_EQ(bx::grant_match_alternation(c.pattern, c.name), c.expected) << c.pattern;
        bx::alloc_testing::reset();
        EXPECT_EQ(bx::alloc_testing::live_blocks(), live) << c.pattern;
        EXPECT_EQ(bx::grant_match_alternation(c.pattern, c.name), true) << c.pattern;
    }
}

}  // namespace
