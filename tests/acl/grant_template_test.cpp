// expand_grant_template: placeholders and what is not one, the budget cut,
// inputs that must not misbehave, and exhausted memory.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "acl/grant_template.h"
#include "util/alloc.h"
#include "util/string_list.h"

namespace {

class captures_fixture {
public:
    explicit captures_fixture(const std::vector<std::string>& texts) {
        for (const std::string& text : texts) bx::string_list_append(list, text.c_str());
    }
    ~captures_fixture() { bx::string_list_release(list); }
    bx::string_list list{};
};

std::string expand(const char* grant_template, const std::vector<std::string>& captures) {
    captures_fixture fixture(captures);
    char* name = bx::expand_grant_template(grant_template, fixture.list);
    EXPECT_NE(name, nullptr) << grant_template;
    std::string result = name != nullptr ? name : "<null>";
    bx::mem_free(name);
    return result;
}

TEST(ExpandGrantTemplate, TableOfTemplates) {
    struct template_case {
        const char* grant_template;
        std::vector<std::string> captures;
        std::string expected;
    };
    const std::string hundred(100, 'c');
    const template_case cases[] = {
        {"feed.{1}.{2}", {"0a1b2c3d", "news", "sport"}, "feed.news.sport"},
        {"{0}", {"x"}, "x"},
        {"{01}", {"a", "b"}, "b"},
        {"{0001}.{00}", {"a", "b"}, "b.a"},
        {"t.{3}", {"a", "b", "c"}, "t.{3}"},
        {"t.{5}", {"a"}, "t.{5}"},
        {"t.{-1}", {"a"}, "t.{-1}"},
        {"t.{x}", {"a"}, "t.{x}"},
        {"t.{1", {"a", "b"}, "t.{1"},
        {"t.{", {"a"}, "t.{"},
        {"t.{}", {"a"}, "t.{}"},
        {"t.{0 }", {"a"}, "t.{0 }"},
        {"t.{ 0}", {"a"}, "t.{ 0}"},
        {"t.{+0}", {"a"}, "t.{+0}"},
        {"t.{{0}}", {"a"}, "t.{a}"},
        {"t.{2147483647}", {"a"}, "t.{2147483647}"},
        {"t.{2147483648}", {"a"}, "t.{2147483648}"},
        {"t.{99999999999999999999}", {"a"}, "t.{99999999999999999999}"},
        {"t.{4294967296}", {"a"}, "t.{4294967296}"},
        {"plain.name", {}, "plain.name"},
        {"", {}, ""},
        {"{0}", {""}, ""},
        {"{0}{0}{0}", {hundred}, std::string(200, 'c')},
        {"{0}{0}", {hundred}, std::string(200, 'c')},
    };
    for (const template_case& c : cases) {
        EXPECT_EQ(expand(c.grant_template, c.captures), c.expected) << "template '" << c.grant_template << "'";
    }
}

// Ordinary characters stop too once the budget is spent, keeping the text
// written so far. "{0}{0}{0}ab" with a capture of 22 characters has
// 2 x (11 + 1 + 22) = 68 bytes: 66 for the captures, one more for 'a', and
// 'b' would leave no room for the NUL. With 23 characters (70 bytes) the
// three copies take 69 and even 'a' is cut.
TEST(ExpandGrantTemplate, BudgetCutStopsAtOrdinaryCharactersToo) {
    EXPECT_EQ(expand("{0}{0}{0}ab", {std::string(22, 'c')}), std::string(66, 'c') + "a");
    EXPECT_EQ(expand("{0}{0}{0}ab", {std::string(23, 'c')}), std::string(69, 'c'));
    EXPECT_EQ(expand("{0}{0}{0}ab", {std::string(21, 'c')}), std::string(63, 'c') + "ab");
}

TEST(ExpandGrantTemplate, NullTemplateGivesNoName) {
    captures_fixture fixture({"a"});
    EXPECT_EQ(bx::expand_grant_template(nullptr, fixture.list), nullptr);
}

// Every byte value, every short template around the placeholder syntax.
TEST(ExpandGrantTemplate, AnyShortTemplateExpandsWithinItsBudget) {
    const char alphabet[] = {'{', '}', '0', '1', '9', 'a', '-', '\xff'};
    captures_fixture fixture({"x", "yy"});
    std::string t(5, ' ');
    int total = 1;
    for (int i = 0; i < 5; ++i) total *= static_cast<int>(sizeof alphabet);
    for (int code = 0; code < total; ++code) {
        int rest = code;
        for (char& c : t) {
            c = alphabet[rest % sizeof alphabet];
            rest /= static_cast<int>(sizeof alphabet);
        }
        char* name = bx::expand_grant_template(t.c_str(), fixture.list);
        ASSERT_NE(name, nullptr) << t;
        EXPECT_LT(std::string(name).size(), 2 * (t.size() + 1 + 3)) << t;
        bx::mem_free(name);
    }
}

TEST(ExpandGrantTemplate, ExhaustedMemoryGivesNoNameAndLeaksNothing) {
    captures_fixture fixture({"a"});
    long live_at_start = bx::alloc_testing::live_blocks();
    bx::alloc_testing::fail_at(1);
    EXPECT_EQ(bx::expand_grant_template("x.{0}", fixture.list), nullptr);
    bx::alloc_testing::reset();
    EXPECT_EQ(bx::alloc_testing::live_blocks(), live_at_start);
}

}  // namespace
