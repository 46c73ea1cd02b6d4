// The tool's strict JSON reader and its string writer: a table of texts
// accepted and refused (text that is not UTF-8 among them), one-line errors
// naming the byte, each value's raw text, surrogate pairs, nesting depth, and
// the writer's output parsing back as the same string for any bytes.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "tool/json.h"

namespace {

using bx_tool::json_value;

TEST(ToolJson, AcceptsAndRefusesTexts) {
    struct json_case {
        const char* text;
        bool accepted;
    };
    const json_case cases[] = {
        {"{}", true}, {" {\"a\" : [1, -2.5e3, true, false, null, \"x\"]} ", true}, {"\"\\u00e9\\n\"", true},
        {"[]", true}, {"0", true}, {"-0.5E+2", true},
        {"", false}, {"{", false}, {"{\"a\"}", false}, {"{\"a\":1,}", false}, {"[1,]", false},
        {"{} {}", false}, {"01", false}, {"1.", false}, {"-", false}, {"tru", false}, {"nul", false},
        {"\"abc", false}, {"\"a\x01\"", false}, {"\"\\x\"", false}, {"\"\\u12\"", false},
        {"\"\\ud800\"", false}, {"\"\\udc00\"", false}, {"{a:1}", false}, {"'a'", false},
        // Strings are UTF-8: a stray byte, a cut sequence, an overlong form, an
        // encoded surrogate, a code point past U+10FFFF.
        {"\"\xc3\xa9\xf0\x9f\x98\x80\"", true}, {"\"a\xff\"", false}, {"\"\xc3\"", false},
        {"\"\xc0\xaf\"", false}, {"\"\xed\xa0\x80\"", false}, {"\"\xf4\x90\x80\x80\"", false},
        // No byte order mark, no comments, no number beyond a double.
        {"\xef\xbb\xbf{}", false}, {"{}/**/", false}, {"[1e400]", false}, {"[-1e400]", false},
        {"[123456789012345678901234567890]", true}, {"[1e-400]", true},
    };
    for (const json_case& c : cases) {
        json_value value;
        std::string error;
        EXPECT_EQ(bx_tool::parse_json(c.text, value, error), c.accepted) << "'" << c.text << "': " << error;
    }
}

// The error is one line that names the byte where the text went wrong,
// whatever the text held before it.
TEST(ToolJson, ErrorsAreOneLineNamingTheByte) {
    struct error_case {
        std::string text;
        const char* byte;
    };
    const std::vector<error_case> cases = {
        {"{\"a\"}", " at byte 5"},
        {"[1,]", " at byte 4"},
        {"{} {}", " at byte 4"},
        {"\"a\x01\"", " at byte 3"},
        {"\"" + std::string(100000, 'x') + "\n\"", " at byte 100002"},
        {"[\"" + std::string(100000, '\xff') + "\"]", " at byte 3"},
        {"[1" + std::string(100000, '0') + "e999]", " at byte 100006"},  // its last byte
        {std::string(65, '[') + std::string(65, ']'), " at byte 65"},
        {"\xef\xbb\xbf{}", " at byte 1"},
        {std::string("{}\0{}", 5), " at byte 3"},
        {std::string("[\"a\0\"]", 6), " at byte 4"},
    };
    for (const error_case& c : cases) {
        json_value value;
        std::string error;
        ASSERT_FALSE(bx_tool::parse_json(c.text, value, error)) << c.text.substr(0, 80);
        EXPECT_LT(error.size(), 200u) << error.substr(0, 300);
        EXPECT_EQ(error.find('\n'), std::string::npos) << error;
        for (char byte : error) EXPECT_TRUE(byte >= 0x20 && byte < 0x7f) << error;
        ASSERT_GE(error.size(), std::string(c.byte).size());
        EXPECT_EQ(error.substr(error.size() - std::string(c.byte).size()), c.byte) << error;
    }
}

// Each value's raw text is its own bytes in the input, escapes and white
// space inside it kept, none around it: numbers ended by a bracket, a comma
// or the end, strings with escaped quotes and backslashes, nested containers.
TEST(ToolJson, EveryValueKeepsItsRawText) {
    json_value value;
    std::string error;
    const std::string text =
        R"( { "n" : -12.5e+3 , "s" : "a\"b\\" , "t":true,"f" :false, "z":null,)"
        R"("a" : [ 7 , "\\" , { "k" : [ ] } ] , "o":{"x":1} } )";
    ASSERT_TRUE(bx_tool::parse_json(text, value, error)) << error;
    EXPECT_EQ(value.raw, text.substr(1, text.size() - 2));
    const std::vector<std::string> raws = {"-12.5e+3", R"("a\"b\\")", "true", "false", "null",
                                           R"([ 7 , "\\" , { "k" : [ ] } ])", R"({"x":1})"};
    ASSERT_EQ(value.values.size(), raws.size());
    for (size_t i = 0; i < raws.size(); ++i) EXPECT_EQ(value.values[i].raw, raws[i]) << value.names[i];
    const json_value& array = value.values[5];
    ASSERT_EQ(array.items.size(), 3u);
    EXPECT_EQ(array.items[0].raw, "7");
    EXPECT_EQ(array.items[1].raw, R"("\\")");
    EXPECT_EQ(array.items[1].text, "\\");
    EXPECT_EQ(array.items[2].raw, R"({ "k" : [ ] })");
    EXPECT_EQ(array.items[2].values[0].raw, "[ ]");
    EXPECT_EQ(value.values[6].values[0].raw, "1");
    ASSERT_TRUE(bx_tool::parse_json("42", value, error)) << error;
    EXPECT_EQ(value.raw, "42");
    ASSERT_TRUE(bx_tool::parse_json(" \"\" ", value, error)) << error;
    EXPECT_EQ(value.raw, "\"\"");
}

TEST(ToolJson, DecodesEscapesAndKeepsRawText) {
    json_value value;
    std::string error;
    ASSERT_TRUE(bx_tool::parse_json(R"({"t":"a\"b\\c\/\u00e9\ud83d\ude00","o":{"features":"x\u0020y"}})", value, error))
        << error;
    ASSERT_EQ(value.values.size(), 2u);
    EXPECT_EQ(value.values[0].text, "a\"b\\c/\xc3\xa9\xf0\x9f\x98\x80");
    EXPECT_EQ(value.values[1].raw, R"({"features":"x\u0020y"})");
}

TEST(ToolJson, NestingBeyondSixtyFourIsRefusedWithoutDeepRecursion) {
    json_value value;
    std::string error;
    EXPECT_TRUE(bx_tool::parse_json(std::string(64, '[') + std::string(64, ']'), value, error)) << error;
    EXPECT_FALSE(bx_tool::parse_json(std::string(65, '[') + std::string(65, ']'), value, error));
    EXPECT_FALSE(bx_tool::parse_json(std::string(1000000, '['), value, error));
    EXPECT_NE(error.find("nested too deeply"), std::string::npos) << error;
}

// Whatever the bytes, the writer's text is JSON; well-formed UTF-8 comes
// back as it went in, and each ill-formed sequence as U+FFFD.
TEST(ToolJson, WriterGivesValidJsonForAnyBytes) {
    std::mt19937 random(15);
    for (int round = 0; round < 2000; ++round) {
        std::string bytes(random() % 40, '\0');
        for (char& byte : bytes) byte = static_cast<char>(random() & 0xff);
        std::string written;
        bx_tool::append_json_string(written, bytes);
        json_value value;
        std::string error;
        ASSERT_TRUE(bx_tool::parse_json(written, value, error)) << error << " for " << written;
        ASSERT_EQ(value.kind, json_value::type::string);
    }
    const std::string readable = "topic/\xc3\xa9/\"q\"\\\n\t\x7f";
    std::string written;
    bx_tool::append_json_string(written, readable);
    json_value value;
    std::string error;
    ASSERT_TRUE(bx_tool::parse_json(written, value, error));
    EXPECT_EQ(value.text, readable);
    written.clear();
    bx_tool::append_json_string(written, "a\xff" "b\xc3");
    EXPECT_EQ(written, "\"a\xef\xbf\xbd" "b\xef\xbf\xbd\"");
}

}  // namespace
