// The tool's JSON reader and string writer on nlohmann-json; see the header.
// The library's SAX parser does the grammar, the escapes, the surrogates and
// the UTF-8 checks without recursion and without throwing; the handler here
// builds the tool's values, stops at the nesting limit and notes each value's
// text in the input from how far the parser has read.
#include "tool/json.h"

#include <cstdint>
#include <iterator>
#include <nlohmann/json.hpp>

namespace bx_tool {
namespace {

using library_json = nlohmann::json;

constexpr size_t deepest_nesting = 64;

// An iterator over the input that notes how far the parser has read: the
// parser takes its characters one at a time through it.
class reading_iterator {
public:
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    reading_iterator(const char* at, size_t* read) : at_(at), read_(read) {}
    const char& operator*() const { return *at_; }
    reading_iterator& operator++() {
        ++at_;
        ++*read_;
        return *this;
    }
    reading_iterator operator++(int) {
        reading_iterator before = *this;
        ++*this;
        return before;
    }
    bool operator==(const reading_iterator& other) const { return at_ == other.at_; }
    bool operator!=(const reading_iterator& other) const { return at_ != other.at_; }

private:
    const char* at_;
    size_t* read_;
};

bool number_byte(char c) {
    return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

// Builds json_values from the parser's events. `read_` is the count of bytes
// the parser has taken so far; at each event its last token ends there,
// except a number, after which the parser has taken one byte more to see
// where it ends (unless the input ended).
class value_builder final : public nlohmann::json_sax<library_json> {
public:
    value_builder(std::string_view input, json_value& root) : input_(input), root_(root) {}

    size_t read = 0;
    std::string error;

    bool null() override { return scalar(json_value::type::null, false, 4); }
    bool boolean(bool truth) override { return scalar(json_value::type::boolean, truth, truth ? 4 : 5); }
    bool number_integer(number_integer_t) override { return number(); }
    bool number_unsigned(number_unsigned_t) override { return number(); }
    bool number_float(number_float_t, const string_t&) override { return number(); }
    bool string(string_t& text) override {
        json_value& value = next_value();
        value.kind = json_value::type::string;
        value.text = text;  // a copy: the parser keeps its buffer for the next string
        const size_t start = string_start();
        value.raw = input_.substr(start, read - start);
        return true;
    }
    bool binary(binary_t&) override { return false; }  // never from JSON text
    bool start_object(std::size_t) override { return open(json_value::type::object); }
    bool key(string_t& name) override {
        open_.back()->names.push_back(name);
        return true;
    }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(json_value::type::array); }
    bool end_array() override { return close(); }

    bool parse_error(std::size_t position, const std::string& last_token,
                     const nlohmann::detail::exception& problem) override {
        if (problem.id == 406) {
            error = "a number too large";  // the library names the whole number; it may be long
        } else {
            // "[json.exception.parse_error.101] parse error at line 1, column 9: <what>"
            // with the last token quoted inside <what> after a lexical error.
            error = problem.what();
            const size_t column = error.find(", column ");
            const size_t what = column == std::string::npos ? std::string::npos : error.find(": ", column);
            if (what != std::string::npos) error.erase(0, what + 2);
            const std::string quoted = "; last read: '" + last_token + "'";
            const size_t token = error.find(quoted);
            if (token != std::string::npos) error.erase(token, quoted.size());
        }
        error += " at byte " + std::to_string(position);
        return false;
    }

private:
    // The value the next event fills: the root, an array's next item or an
    // object's value for the name just read.
    json_value& next_value() {
        if (open_.empty()) return root_;
        json_value& container = *open_.back();
        if (container.kind == json_value::type::array) return container.items.emplace_back();
        return container.values.emplace_back();
    }

    bool scalar(json_value::type kind, bool truth, size_t length) {
        json_value& value = next_value();
        value.kind = kind;
        value.boolean = truth;
        value.raw = input_.substr(read - length, length);
        return true;
    }

    bool number() {
        size_t end = read;
        if (end > 0 && !number_byte(input_[end - 1])) --end;  // the byte after the number
        size_t start = end;
        while (start > 0 && number_byte(input_[start - 1])) --start;
        json_value& value = next_value();
        value.kind = json_value::type::number;
        value.raw = input_.substr(start, end - start);
        return true;
    }

    // The opening quote of the string whose closing quote was the last byte
    // read: the nearest quote before it that no backslash escapes.
    size_t string_start() const {
        size_t at = read - 1;
        while (at > 0) {
            --at;
            if (input_[at] != '"') continue;
            size_t backslashes = 0;
            while (backslashes < at && input_[at - 1 - backslashes] == '\\') ++backslashes;
            if (backslashes % 2 == 0) return at;
        }
        return at;
    }

    bool open(json_value::type kind) {
        if (open_.size() >= deepest_nesting) {
            error = "JSON nested too deeply at byte " + std::to_string(read);
            return false;
        }
        json_value& value = next_value();
        value.kind = kind;
        value.raw = input_.substr(read - 1, 0);  // its start; the end comes with close()
        open_.push_back(&value);
        return true;
    }

    bool close() {
        json_value& value = *open_.back();
        const size_t start = static_cast<size_t>(value.raw.data() - input_.data());
        value.raw = input_.substr(start, read - start);
        open_.pop_back();
        return true;
    }

    std::string_view input_;
    json_value& root_;
    std::vector<json_value*> open_;  // the objects and arrays being read, outermost first
};

}  // namespace

bool parse_json(std::string_view input, json_value& value, std::string& error) {
    value = json_value{};
    // The library would skip a byte order mark; a JSON text here has none.
    if (input.substr(0, 3) == "\xef\xbb\xbf") {
        error = "a byte order mark before the JSON value at byte 1";
        return false;
    }
    // The library takes a NUL byte for the end of the text; JSON holds none.
    const size_t nul = input.find('\0');
    if (nul != std::string_view::npos) {
        error = "a NUL byte at byte " + std::to_string(nul + 1);
        return false;
    }
    value_builder builder(input, value);
    const reading_iterator first(input.data(), &builder.read);
    const reading_iterator last(input.data() + input.size(), &builder.read);
    if (library_json::sax_parse(first, last, &builder)) return true;
    error = builder.error.empty() ? "not JSON at byte " + std::to_string(builder.read) : builder.error;
    value = json_value{};
    return false;
}

// The library writes a JSON value; the string value, the text it is written
// into and the writer are kept from one call to the next, so a call costs no
// allocation once they have grown.
struct string_writer {
    library_json value = std::string();
    std::string written;
    nlohmann::detail::serializer<library_json> writer{nlohmann::detail::output_adapter<char>(written), ' ',
                                                      library_json::error_handler_t::replace};
};

void append_json_string(std::string& out, std::string_view bytes) {
    // Printable ASCII without a quote or a backslash is written as it is, by
    // the library as well; the common case skips its per-byte decoding.
    bool plain = true;
    for (char c : bytes) {
        if (c < 0x20 || c > 0x7e || c == '"' || c == '\\') {
            plain = false;
            break;
        }
    }
    if (plain) {
        out += '"';
        out.append(bytes);
        out += '"';
        return;
    }
    thread_local string_writer kept;
    kept.value.get_ref<std::string&>().assign(bytes);
    kept.written.clear();
    kept.writer.dump(kept.value, false, false, 0);
    out += kept.written;
}

}  // namespace bx_tool
