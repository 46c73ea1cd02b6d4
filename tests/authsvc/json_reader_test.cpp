// Finding a string value by key: the cases callers rely on, memory running
// out in the copy, and random texts checked against a plain model of the
// scan (each text in a block of exactly its size, so a read past the NUL
// shows under the address sanitizer).
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "authsvc/json_reader.h"
#include "util/alloc.h"

namespace {

// nullopt: nothing found.
std::optional<size_t> find_offset(const std::string& text, const char* key) {
    // Subtracting the text's start from the returned pointer turns it into an offset, so a case
    // can state where the value's first character sits.
    const char* found = bx::json_find_value(text.c_str(), key);
    if (found == nullptr) return std::nullopt;
    return static_cast<size_t>(found - text.c_str());
}

// The copy comes from the allocator in util/alloc.h, so it is moved into a std::string and
// released with mem_free before returning, keeping the leak count level.
std::optional<std::string> copy_value(const std::string& text, const char* key) {
    char* copy = bx::json_copy_string(text.c_str(), key);
    if (copy == nullptr) return std::nullopt;
    std::string value(copy);
    bx::mem_free(copy);
    return value;
}

TEST(JsonReader, FindsTheFirstStringValueOfTheKey) {
    struct json_case {
        const char* name;
        std::string text;
        const char* key;
        // nullopt means json_copy_string returned null: nothing found, or no closing quote.
        std::optional<std::string> value;  // what json_copy_string gives
    };
    std::vector<json_case> cases = {
        {"colon and string value", R"({"server_id":"0a1b2c3d"})", "server_id", "0a1b2c3d"},
        {"white space around the colon", "{\"k\" \t\r\n: \t\r\n\"v\"}", "k", "v"},
        {"number first, string later", R"({"k":5,"o":{"k":"later"}})", "k", "later"},
        {"number only", R"({"k":5})", "k", std::nullopt},
        {"true, null, object and array", R"({"k":true,"k":null,"k":{"a":"b"},"k":["s"]})", "k",
         std::nullopt},
        {"key only present as a value", R"({"a":"k","b":"k"})", "k", std::nullopt},
        {"empty value", R"({"k":""})", "k", ""},
        {"backslash before a quote", R"({"k":"a\"b"})", "k", "a\\"},
        {"missing closing quote", R"({"k":"abc)", "k", std::nullopt},
        {"nested object", R"({"outer":{"topic_id":"deep"}})", "topic_id", "deep"},
        {"longer key beginning with the wanted one", R"({"server_id_v2":"x"})", "server_id",
         std::nullopt},
        {"longer key ending with the wanted one", R"({"my_topic_id":"x"})", "topic_id", std::nullopt},
        {"a value equal to the key before a colon counts", R"({"x":"k":"v"})", "k", "v"},
        {"value equal to the key, then the real key", R"({"x":"k","k":"v"})", "k", "v"},
        {"key's closing quote opens the next candidate", R"("k"k":"v")", "k", "v"},
        {"header in front of the body",
         "HTTP/1.0 200 OK\r\nContent-Type: application/json\r\n\r\n{\"features\":\"a b\"}",
         "features", "a b"},
        {"no quote at all", "k:v", "k", std::nullopt},
        {"empty text", "", "k", std::nullopt},
        {"text ends after the key", R"({"k")", "k", std::nullopt},
        {"text ends after the colon", R"({"k": )", "k", std::nullopt},
        {"text ends after the opening quote", R"({"k":")", "k", std::nullopt},
        {"case differs", R"({"K":"v"})", "k", std::nullopt},
        {"value holding a colon and braces", R"({"k":"a:{b}"})", "k", "a:{b}"},
    };
    // A copied value must also be where find puts it. In "empty value", {"k":""} is found at 6,
    // and the one character there is the closing quote.
    for (const json_case& c : cases) {
        EXPECT_EQ(copy_value(c.text, c.key), c.value) << c.name;
        if (c.value.has_value()) {
            std::optional<size_t> at = find_offset(c.text, c.key);
            ASSERT_TRUE(at.has_value()) << c.name;
            // The value plus one quote must sit at the offset, so a backslash never escapes: in
            // {"k":"a\"b"} the value is a and a backslash, ended by the quote after them.
            EXPECT_EQ(c.text.compare(*at, c.value->size() + 1, *c.value + "\""), 0) << c.name;
        }
    }
}

TEST(JsonReader, FindGivesAPositionWhereCopyGivesNothing) {
    // An empty value is found at its closing quote; an unterminated one is
    // found, though it cannot be copied.
    EXPECT_EQ(find_offset(R"({"k":""})", "k"), std::optional<size_t>(6));
    EXPECT_EQ(find_offset(R"({"k":"abc)", "k"), std::optional<size_t>(6));
    EXPECT_EQ(copy_value(R"({"k":"abc)", "k"), std::nullopt);
}

TEST(JsonReader, CopyWithoutMemoryGivesNothing) {
    long live = bx::alloc_testing::live_blocks();
    // Makes the first allocation fail, the one json_copy_string needs for its copy.
    bx::alloc_testing::fail_at(1);
    EXPECT_EQ(bx::json_copy_string(R"({"k":"v"})", "k"), nullptr);
    EXPECT_TRUE(bx::alloc_testing::failure_injected());
    bx::alloc_testing::reset();
    // The failed copy must leave no block behind once injection is cleared.
    EXPECT_EQ(bx::alloc_testing::live_blocks(), live);
}

// The scan written as plainly as possible over std::string.
std::optional<size_t> model_find(const std::string& text, const std::string& key) {
    auto white = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    // Every quote is tried as a key's opening quote, including one that closes an earlier string.
    // That is why "k"k":"v" finds v.
    for (size_t quote = text.find('"'); quote != std::string::npos; quote = text.find('"', quote + 1)) {
        size_t at = quote + 1;
        // The length test keeps the index inside the text, since key plus closing quote must fit.
        // An empty key matches any two adjacent quotes.
        if (text.compare(at, key.size(), key) != 0 || at + key.size() >= text.size() ||
            text[at + key.size()] != '"') {
            continue;
        }
        at += key.size() + 1;
        while (at < text.size() && white(text[at])) ++at;
        // A failed candidate resumes at the quote just after this one, not past the key, so a
        // later quote inside it can still open a match.
        if (at >= text.size() || text[at] != ':') continue;
        ++at;
        while (at < text.size() && white(text[at])) ++at;
        if (at >= text.size() || text[at] != '"') continue;
        // The offset just past the value's opening quote, the same position json_find_value is
        // expected to return.
        return at + 1;
    }
    return std::nullopt;
}

TEST(JsonReader, RandomTextsAgreeWithAPlainModel) {
    // A fixed seed gives the same 20000 texts on every run, so a failure printed below can be
    // replayed.
    std::mt19937 random(7);
    // Quotes and colons appear several times, which makes key-colon-quote runs common in texts of
    // at most 23 characters.
    const std::string alphabet = "\"\"\"::  \t\r\n\\{}kab_";
    const std::vector<std::string> keys = {"k", "ka", "k_b", ""};
    for (int round = 0; round < 20000; ++round) {
        std::string text;
        size_t length = random() % 24;
        for (size_t i = 0; i < length; ++i) text += alphabet[random() % alphabet.size()];
        const std::string& key = keys[random() % keys.size()];
        // Exactly the text and its NUL, so any read beyond is caught.
        char* block = static_cast<char*>(std::malloc(text.size() + 1));
        std::memcpy(block, text.c_str(), text.size() + 1);
        const char* found = bx::json_find_value(block, key.c_str());
        std::optional<size_t> expected = model_find(text, key);
        ASSERT_EQ(found == nullptr ? std::nullopt : std::optional<size_t>(found - block), expected)
            << "text [" << text << "] key [" << key << "]";
        char* copy = bx::json_copy_string(block, key.c_str());
        // A copy exists only when the value has a closing quote, and it holds every character up
        // to that quote.
        if (expected.has_value() && text.find('"', *expected) != std::string::npos) {
            ASSERT_NE(copy, nullptr) << "text [" << text << "]";
            EXPECT_EQ(std::string(copy), text.substr(*expected, text.find('"', *expected) - *expected));
        } else {
            EXPECT_EQ(copy, nullptr) << "text [" << text << "]";
        }
        bx::mem_free(copy);
        // The block came from std::malloc, so std::free releases it, not mem_free.
        std::free(block);
    }
}

}  // namespace
