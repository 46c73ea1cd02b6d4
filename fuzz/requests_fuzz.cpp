// The tool's request reader. Input: one line of a requests file. Whatever
// the bytes, the reader accepts a request whose fields pass their checks or
// gives an error; the JSON reader gives a value whose raw text reads back, or
// a one-line error; and the JSON writer turns the input into a string that
// the reader takes back. Ordinary program code: the standard containers
// are used freely.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tool/json.h"
#include "tool/requests.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    bx_tool::tool_request request;
    std::string error;
    if (bx_tool::parse_request_line(input, request, error)) {
        std::string why;
        if (!bx_tool::check_topic(request.topic, why)) std::abort();
        if (request.has_user && !bx_tool::check_user(request.user, why)) std::abort();
        if (!bx_tool::check_login_answer(request.login_answer, why)) std::abort();
    } else if (error.empty()) {
        std::abort();
    }
    // Any text as JSON: a value's raw text lies in the input and reads back
    // as the same kind of value; an error is one short line.
    bx_tool::json_value value;
    if (bx_tool::parse_json(input, value, error)) {
        if (value.raw.data() < input.data() || value.raw.data() + value.raw.size() > input.data() + input.size()) {
            std::abort();
        }
        const bx_tool::json_value::type kind = value.kind;
        const std::string raw(value.raw);
        if (!bx_tool::parse_json(raw, value, error) || value.kind != kind) std::abort();
    } else if (error.empty() || error.size() > 200 || error.find('\n') != std::string::npos) {
        std::abort();
    }
    std::string written;
    bx_tool::append_json_string(written, input);
    if (!bx_tool::parse_json(written, value, error) || value.kind != bx_tool::json_value::type::string) std::abort();
    return 0;
}
