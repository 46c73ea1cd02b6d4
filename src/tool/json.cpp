// The tool's JSON reader and string writer; see the header.
#include "tool/json.h"

#include <cstdint>

namespace bx_tool {
namespace {

constexpr int deepest_nesting = 64;

class json_reader {
public:
    explicit json_reader(std::string_view input) : input_(input) {}

    bool read_document(json_value& value, std::string& error) {
        skip_space();
        if (!read_value(value, 0)) return fail_with(error);
        skip_space();
        if (at_ != input_.size()) {
            problem_ = "text after the JSON value";
            return fail_with(error);
        }
        return true;
    }

private:
    bool fail_with(std::string& error) {
        error = problem_ + " at byte " + std::to_string(at_ + 1);
        return false;
    }
    bool fail(const char* problem) {
        problem_ = problem;
        return false;
    }
    bool more() const { return at_ < input_.size(); }
    char peek() const { return input_[at_]; }

    void skip_space() {
        while (more() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) ++at_;
    }

    bool read_word(const char* word, json_value& value, json_value::type kind, bool truth) {
        std::string_view expected(word);
        if (input_.substr(at_, expected.size()) != expected) return fail("not a JSON value");
        at_ += expected.size();
        value.kind = kind;
        value.boolean = truth;
        return true;
    }

    bool read_value(json_value& value, int depth) {
        if (!more()) return fail("the text ends where a value should be");
        const size_t start = at_;
        bool read = false;
        switch (peek()) {
            case '{': read = read_object(value, depth); break;
            case '[': read = read_array(value, depth); break;
            case '"':
                value.kind = json_value::type::string;
                read = read_string(value.text);
                break;
            case 't': read = read_word("true", value, json_value::type::boolean, true); break;
            case 'f': read = read_word("false", value, json_value::type::boolean, false); break;
            case 'n': read = read_word("null", value, json_value::type::null, false); break;
            default: read = read_number(value); break;
        }
        if (read) value.raw = input_.substr(start, at_ - start);
        return read;
    }

    bool read_object(json_value& value, int depth) {
        if (depth >= deepest_nesting) return fail("JSON nested too deeply");
        value.kind = json_value::type::object;
        ++at_;
        skip_space();
        if (more() && peek() == '}') {
            ++at_;
            return true;
        }
        for (;;) {
            skip_space();
            if (!more() || peek() != '"') return fail("an object member must start with a quoted name");
            std::string name;
            if (!read_string(name)) return false;
            skip_space();
            if (!more() || peek() != ':') return fail("a ':' must follow a member name");
            ++at_;
            skip_space();
            json_value member;
            if (!read_value(member, depth + 1)) return false;
            value.names.push_back(std::move(name));
            value.values.push_back(std::move(member));
            skip_space();
            if (more() && peek() == ',') {
                ++at_;
                continue;
            }
            if (more() && peek() == '}') {
                ++at_;
                return true;
            }
            return fail("an object needs ',' or '}' here");
        }
    }

    bool read_array(json_value& value, int depth) {
        if (depth >= deepest_nesting) return fail("JSON nested too deeply");
        value.kind = json_value::type::array;
        ++at_;
        skip_space();
        if (more() && peek() == ']') {
            ++at_;
            return true;
        }
        for (;;) {
            skip_space();
            json_value item;
            if (!read_value(item, depth + 1)) return false;
            value.items.push_back(std::move(item));
            skip_space();
            if (more() && peek() == ',') {
                ++at_;
                continue;
            }
            if (more() && peek() == ']') {
                ++at_;
                return true;
            }
            return fail("an array needs ',' or ']' here");
        }
    }

    bool read_digits() {
        const size_t start = at_;
        while (more() && peek() >= '0' && peek() <= '9') ++at_;
        return at_ > start;
    }

    bool read_number(json_value& value) {
        if (more() && peek() == '-') ++at_;
        if (!more() || peek() < '0' || peek() > '9') return fail("not a JSON value");
        if (peek() == '0') {
            ++at_;
        } else {
            read_digits();
        }
        if (more() && peek() == '.') {
            ++at_;
            if (!read_digits()) return fail("a number needs digits after its '.'");
        }
        if (more() && (peek() == 'e' || peek() == 'E')) {
            ++at_;
            if (more() && (peek() == '+' || peek() == '-')) ++at_;
            if (!read_digits()) return fail("a number needs digits in its exponent");
        }
        value.kind = json_value::type::number;
        return true;
    }

    int hex_value(char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }

    // Four hex digits after "\u"; -1 when they are not.
    long read_hex4() {
        if (input_.size() - at_ < 4) return -1;
        long code = 0;
        for (int i = 0; i < 4; ++i) {
            int digit = hex_value(input_[at_ + static_cast<size_t>(i)]);
            if (digit < 0) return -1;
            code = code * 16 + digit;
        }
        at_ += 4;
        return code;
    }

    static void append_utf8(std::string& out, uint32_t code) {
        if (code < 0x80) {
            out += static_cast<char>(code);
        } else if (code < 0x800) {
            out += static_cast<char>(0xc0 | (code >> 6));
            out += static_cast<char>(0x80 | (code & 0x3f));
        } else if (code < 0x10000) {
            out += static_cast<char>(0xe0 | (code >> 12));
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3f));
            out += static_cast<char>(0x80 | (code & 0x3f));
        } else {
            out += static_cast<char>(0xf0 | (code >> 18));
            out += static_cast<char>(0x80 | ((code >> 12) & 0x3f));
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3f));
            out += static_cast<char>(0x80 | (code & 0x3f));
        }
    }

    bool read_escape(std::string& out) {
        if (!more()) return fail("a string ends inside an escape");
        char letter = peek();
        ++at_;
        switch (letter) {
            case '"': out += '"'; return true;
            case '\\': out += '\\'; return true;
            case '/': out += '/'; return true;
            case 'b': out += '\b'; return true;
            case 'f': out += '\f'; return true;
            case 'n': out += '\n'; return true;
            case 'r': out += '\r'; return true;
            case 't': out += '\t'; return true;
            case 'u': break;
            default: return fail("an unknown escape in a string");
        }
        long code = read_hex4();
        if (code < 0) return fail("\\u needs four hex digits");
        if (code >= 0xd800 && code <= 0xdbff) {
            if (input_.substr(at_, 2) != "\\u") return fail("a high surrogate without its low surrogate");
            at_ += 2;
            long low = read_hex4();
            if (low < 0xdc00 || low > 0xdfff) return fail("a high surrogate without its low surrogate");
            code = 0x10000 + ((code - 0xd800) << 10) + (low - 0xdc00);
        } else if (code >= 0xdc00 && code <= 0xdfff) {
            return fail("a low surrogate without its high surrogate");
        }
        append_utf8(out, static_cast<uint32_t>(code));
        return true;
    }

    bool read_string(std::string& out) {
        ++at_;  // the opening quote
        for (;;) {
            if (!more()) return fail("a string without its closing quote");
            const unsigned char c = static_cast<unsigned char>(peek());
            if (c == '"') {
                ++at_;
                return true;
            }
            if (c < 0x20) return fail("a control character inside a string");
            ++at_;
            if (c == '\\') {
                if (!read_escape(out)) return false;
            } else {
                out += static_cast<char>(c);
            }
        }
    }

    std::string_view input_;
    size_t at_ = 0;
    std::string problem_;
};

// The length of the well-formed UTF-8 sequence at `at`, or 0.
size_t utf8_sequence_length(std::string_view bytes, size_t at) {
    const unsigned char first = static_cast<unsigned char>(bytes[at]);
    size_t length = 0;
    uint32_t lowest = 0;
    if (first >= 0xc2 && first <= 0xdf) {
        length = 2;
        lowest = 0x80;
    } else if (first >= 0xe0 && first <= 0xef) {
        length = 3;
        lowest = 0x800;
    } else if (first >= 0xf0 && first <= 0xf4) {
        length = 4;
        lowest = 0x10000;
    } else {
        return 0;
    }
    if (bytes.size() - at < length) return 0;
    uint32_t code = first & (0x3f >> (length - 1));
    for (size_t i = 1; i < length; ++i) {
        const unsigned char next = static_cast<unsigned char>(bytes[at + i]);
        if ((next & 0xc0) != 0x80) return 0;
        code = (code << 6) | (next & 0x3f);
    }
    if (code < lowest || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) return 0;
    return length;
}

}  // namespace

bool parse_json(std::string_view input, json_value& value, std::string& error) {
    value = json_value{};
    return json_reader(input).read_document(value, error);
}

void append_json_string(std::string& out, std::string_view bytes) {
    static const char hex_digits[] = "0123456789abcdef";
    out += '"';
    for (size_t at = 0; at < bytes.size();) {
        const unsigned char c = static_cast<unsigned char>(bytes[at]);
        if (c >= 0x80) {
            size_t length = utf8_sequence_length(bytes, at);
            if (length == 0) {
                out += "\\ufffd";
                ++at;
            } else {
                out.append(bytes.substr(at, length));
                at += length;
            }
            continue;
        }
        ++at;
        switch (c) {
            case '"': out += "\\\""; continue;
            case '\\': out += "\\\\"; continue;
            case '\n': out += "\\n"; continue;
            case '\r': out += "\\r"; continue;
            case '\t': out += "\\t"; continue;
            default: break;
        }
        if (c < 0x20 || c == 0x7f) {
            out += "\\u00";
            out += hex_digits[c >> 4];
            out += hex_digits[c & 0x0f];
        } else {
            out += static_cast<char>(c);
        }
    }
    out += '"';
}

}  // namespace bx_tool
