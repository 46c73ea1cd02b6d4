// The requests the tool decides: read from a JSON Lines file, one object a
// line, {"user": ..., "login_answer": {...}, "access": ..., "topic": ...},
// or from the command line. Every field is checked before anything is
// decided, so bad input is reported alone.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "acl/access_kind.h"

namespace bx_tool {

struct tool_request {
    size_t line = 0;            // in the requests file; 0 for the command line
    bool has_user = false;      // false: a client without a session
    std::string user;
    std::string login_answer;   // the auth service's answer, a JSON object's text
    bx::access_kind access = bx::access_kind::read;
    std::string topic;
};

// The longest topic a request may name, as MQTT allows.
inline constexpr size_t longest_topic = 65535;
// A requests file line longer than this is refused.
inline constexpr size_t longest_request_line = 16 * 1024 * 1024;

// "read", "write" or "subscribe"; false for any other word.
bool access_from_word(std::string_view word, bx::access_kind& access);
// False with `error` when the topic holds a NUL or is longer than 65535 bytes.
bool check_topic(std::string_view topic, std::string& error);
// False with `error` when the plugin would refuse a login of this username
// (empty, a NUL, or longer than 255 bytes).
bool check_user(std::string_view user, std::string& error);
// False with `error` unless `text` is one JSON object.
bool check_login_answer(std::string_view text, std::string& error);

// One line of a requests file. False with `error` (without file and line).
bool parse_request_line(std::string_view line, tool_request& request, std::string& error);
// Every request of the file, in order; lines of white space only are
// skipped. False with `error` as "FILE:LINE: why" or "FILE: why".
bool read_request_file(const std::string& path, std::vector<tool_request>& requests, std::string& error);

}  // namespace bx_tool
