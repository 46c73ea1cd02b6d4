// Bounded copies, prefix tests, atoi-style reading and the tokenizer.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "util/text.h"
#include "util/tokens.h"

namespace {

TEST(CopyTextTest, CutsAtFieldSizeAndTerminates) {
    char field[8];
    // field is 8 bytes, so at most 7 characters are copied and the 8th byte holds the terminator;
    // a null source leaves an empty string, and a 1-byte field only ever holds the terminator.
    bx::copy_text(field, "0123456789");
    EXPECT_STREQ(field, "0123456");
    bx::copy_text(field, "ab");
    EXPECT_STREQ(field, "ab");
    bx::copy_text(field, nullptr);
    EXPECT_STREQ(field, "");
    char one[1];
    bx::copy_text(one, "abc");
    EXPECT_STREQ(one, "");
}

TEST(ReadDecimalTest, ReadsLikeAtoiWithoutOverflow) {
    struct decimal_case {
        const char* text;
        int32_t value;
        bool out_of_range;
    };
    // Reading follows atoi: leading blanks, one optional sign, then digits up to the first
    // non-digit; no digits gives 0, so "x80", "-" and "+-1" read as 0. Values past the int32_t
    // range clamp to INT32_MAX or INT32_MIN and set the flag, while -2147483648 itself is in
    // range.
    const decimal_case cases[] = {
        {"80", 80, false},          {"80x", 80, false},       {"  \t42", 42, false},
        {"-5", -5, false},          {"+7", 7, false},          {"x80", 0, false},
        {"", 0, false},             {"-", 0, false},           {"+-1", 0, false},
        {"2147483647", 2147483647, false},
        {"-2147483648", INT32_MIN, false},
        {"2147483648", INT32_MAX, true},
        {"99999999999999999999999", INT32_MAX, true},
        {"-99999999999999999999999", INT32_MIN, true},
        {"65536", 65536, false},
    };
    for (const decimal_case& c : cases) {
        bool out_of_range = false;
        EXPECT_EQ(bx::read_decimal(c.text, &out_of_range), c.value) << '"' << c.text << '"';
        EXPECT_EQ(out_of_range, c.out_of_range) << '"' << c.text << '"';
    }
    // With no flag pointer passed, a null text reads as 0.
    EXPECT_EQ(bx::read_decimal(nullptr), 0);
}

TEST(StartsWithTest, ComparesBytes) {
    EXPECT_TRUE(bx::starts_with("plugin_key_a", "plugin_key_"));
    EXPECT_FALSE(bx::starts_with("plugin_ke", "plugin_key_"));
    EXPECT_TRUE(bx::starts_with("x", ""));
    // A null text fails even against the empty prefix, which any real text matches.
    EXPECT_FALSE(bx::starts_with(nullptr, ""));
}

// Takes the text by value because next_token writes into the buffer it splits; the first call
// passes the buffer, later calls pass null and continue from cursor, and each token is copied into
// a std::string before the buffer goes away.
std::vector<std::string> tokens_of(std::string text) {
    std::vector<std::string> out;
    char* cursor = nullptr;
    for (char* t = bx::next_token(text.data(), &cursor); t != nullptr; t = bx::next_token(nullptr, &cursor)) {
        out.emplace_back(t);
    }
    return out;
}

TEST(NextTokenTest, SplitsAtRunsOfSeparators) {
    struct token_case {
        const char* text;
        std::vector<std::string> tokens;
    };
    // Spaces, tabs, CR and LF separate tokens and a run of them counts as one separator; a comma
    // is an ordinary character.
    const token_case cases[] = {
        {"", {}},
        {" \t\r\n", {}},
        {"a", {"a"}},
        {"  a  b\t\tc\r\n", {"a", "b", "c"}},
        {"a\r", {"a"}},
        {"x,y z", {"x,y", "z"}},
    };
    for (const token_case& c : cases) EXPECT_EQ(tokens_of(c.text), c.tokens) << '"' << c.text << '"';
}

}  // namespace
