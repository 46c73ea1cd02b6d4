// The tool's strict JSON reader and its string writer: a table of texts
// accepted and refused, surrogate pairs, nesting depth, and the writer's
// output parsing back as the same string for any bytes.
#include <gtest/gtest.h>

#include <random>
#include <string>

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
    };
    for (const json_case& c : cases) {
        json_value value;
        std::string error;
        EXPECT_EQ(bx_tool::parse_json(c.text, value, error), c.accepted) << "'" << c.text << "': " << error;
    }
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
// back as it went in, and every other byte as U+FFFD.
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
    EXPECT_EQ(written, "\"a\\ufffdb\\ufffd\"");
}

}  // namespace
