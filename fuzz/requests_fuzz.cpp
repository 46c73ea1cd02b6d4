// The tool's request reader. Input: one line of a requests file. Whatever
// the bytes, the reader accepts a request whose fields pass their checks or
// gives an error; and the JSON writer turns the input into a string that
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
    std::string written;
    bx_tool::append_json_string(written, input);
    bx_tool::json_value value;
    if (!bx_tool::parse_json(written, value, error) || value.kind != bx_tool::json_value::type::string) std::abort();
    return 0;
}
