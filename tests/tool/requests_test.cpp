// Requests as the tool reads them: one JSON object a line, every field
// checked, and a bad line named by file and line number.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tool/requests.h"
#include "tool_process.h"

namespace {

// Each line either parses or fails with an error containing the given fragment. The fragment may
// appear anywhere in the message, so only its wording is pinned, not any prefix. The cases sit on
// both sides of the length limits: a 256-byte user is refused, a 65535-byte topic is accepted, and
// one byte more is refused.
TEST(ToolRequests, LinesAcceptedAndRefused) {
    struct line_case {
        std::string line;
        const char* error;  // null: accepted
    };
    const std::vector<line_case> cases = {
        {R"({"user":"alice","login_answer":{"features":"*"},"access":"read","topic":"a/b"})", nullptr},
        {R"({"access":"subscribe","topic":"brixview/+/status"})", nullptr},
        {R"({"user":"alice","access":"write","topic":""})", nullptr},
        {R"({"user":"alice","access":"publish","topic":"a"})", "unknown access \"publish\""},
        {R"({"access":"read"})", "\"topic\" is missing"},
        {R"({"topic":"a"})", "\"access\" is missing"},
        {R"({"access":"read","topic":"a\u0000b"})", "NUL"},
        {R"({"access":"read","topic":"a","topic":"b"})", "given twice"},
        {R"({"access":"read","topic":"a","client":"x"})", "unknown member"},
        {R"({"login_answer":{},"access":"read","topic":"a"})", "needs a \"user\""},
        {R"({"user":"a","login_answer":"{}","access":"read","topic":"a"})", "must be a JSON object"},
        {R"({"user":"","access":"read","topic":"a"})", "empty"},
        {R"({"user":7,"access":"read","topic":"a"})", "must be a string"},
        {R"(["read","a"])", "must be a JSON object"},
        {R"({"access":"read","topic":"a"} x)", "not JSON"},
        {"{\"user\":\"" + std::string(256, 'u') + "\",\"access\":\"read\",\"topic\":\"a\"}", "longer than 255"},
        {"{\"access\":\"read\",\"topic\":\"" + std::string(65535, 't') + "\"}", nullptr},
        {"{\"access\":\"read\",\"topic\":\"" + std::string(65536, 't') + "\"}", "longer than 65535"},
    };
    for (const line_case& c : cases) {
        bx_tool::tool_request request;
        std::string error;
        bool parsed = bx_tool::parse_request_line(c.line, request, error);
        // Lines run to 65 KiB, so failure messages show only the first 80 bytes.
        const std::string shown = c.line.substr(0, 80);
        if (c.error == nullptr) {
            EXPECT_TRUE(parsed) << shown << ": " << error;
        } else {
            EXPECT_FALSE(parsed) << shown;
            EXPECT_NE(error.find(c.error), std::string::npos) << shown << ": " << error;
        }
    }
}

TEST(ToolRequests, LoginAnswerKeepsItsRawTextForThePluginsReader) {
    bx_tool::tool_request request;
    std::string error;
    ASSERT_TRUE(bx_tool::parse_request_line(
        R"({"user":"u","login_answer": {"features" : "a\u0020b"},"access":"read","topic":"t"})", request, error));
    EXPECT_EQ(request.login_answer, R"({"features" : "a\u0020b"})");
    ASSERT_TRUE(bx_tool::parse_request_line(R"({"user":"u","access":"read","topic":"t"})", request, error));
    EXPECT_EQ(request.login_answer, "{}") << "a user without an answer logged in with an empty one";
}

TEST(ToolRequests, FileErrorsNameTheFileAndLine) {
    std::vector<bx_tool::tool_request> requests;
    std::string error;
    const std::string good = tool_test::write_file(
        "requests_good.jsonl", "{\"access\":\"read\",\"topic\":\"a\"}\n\n  \r\n{\"access\":\"write\",\"topic\":\"b\"}");
    ASSERT_TRUE(bx_tool::read_request_file(good, requests, error)) << error;
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].line, 4u);
    EXPECT_EQ(requests[1].topic, "b");

    const std::string bad = tool_test::write_file("requests_bad.jsonl",
                                                  "{\"access\":\"read\",\"topic\":\"a\"}\n{\"access\":\"read\"\n");
    requests.clear();
    EXPECT_FALSE(bx_tool::read_request_file(bad, requests, error));
    // rfind with position 0 only checks a prefix: the message must start with the path, the line
    // number and a colon.
    EXPECT_EQ(error.rfind(bad + ":2: ", 0), 0u) << error;

    EXPECT_FALSE(bx_tool::read_request_file(bad + ".missing", requests, error));
    EXPECT_EQ(error.rfind(bad + ".missing: ", 0), 0u) << error;

    const std::string huge = tool_test::write_file("requests_huge.jsonl", std::string(17 * 1024 * 1024, ' '));
    EXPECT_FALSE(bx_tool::read_request_file(huge, requests, error));
    EXPECT_NE(error.find(":1: the line is longer than 16 MiB"), std::string::npos) << error;
}

}  // namespace
