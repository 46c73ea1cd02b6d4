// Reading and checking requests; see the header.
#include "tool/requests.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "tool/input_file.h"
#include "tool/json.h"

namespace bx_tool {
namespace {

// Space, tab and carriage return count as white space. An empty line or a CRLF blank line is
// skipped.
bool only_white_space(std::string_view line) {
    for (char c : line) {
        if (c != ' ' && c != '\t' && c != '\r') return false;
    }
    return true;
}

// The error names the member, for example "\"topic\" must be a string".
bool string_member(const json_value& value, const char* name, std::string& out, std::string& error) {
    if (value.kind != json_value::type::string) {
        error = std::string("\"") + name + "\" must be a string";
        return false;
    }
    out = value.text;
    return true;
}

}  // namespace

// Exact, case-sensitive match: "Read" is refused. `access` is left unchanged when false is
// returned.
bool access_from_word(std::string_view word, bx::access_kind& access) {
    if (word == "read") {
        access = bx::access_kind::read;
    } else if (word == "write") {
        access = bx::access_kind::write;
    } else if (word == "subscribe") {
        access = bx::access_kind::subscribe;
    } else {
        return false;
    }
    return true;
}

bool check_topic(std::string_view topic, std::string& error) {
    // Checked before the length, so an over-long topic holding a NUL is reported as a NUL. A
    // 65535-byte topic passes; 65536 bytes is refused.
    if (topic.find('\0') != std::string_view::npos) {
        error = "the topic holds a NUL byte";
        return false;
    }
    if (topic.size() > longest_topic) {
        error = "the topic is longer than 65535 bytes";
        return false;
    }
    return true;
}

// Only the first problem found is reported, in this order: empty, NUL, length. A 255-byte user
// passes; 256 bytes is refused.
bool check_user(std::string_view user, std::string& error) {
    if (user.empty()) {
        error = "the user is empty; the plugin refuses such a login";
    } else if (user.find('\0') != std::string_view::npos) {
        error = "the user holds a NUL byte";
    } else if (user.size() > 255) {
        error = "the user is longer than 255 bytes; the plugin refuses such a login";
    } else {
        return true;
    }
    return false;
}

bool check_login_answer(std::string_view text, std::string& error) {
    json_value value;
    // A parse failure is reported with the parser's own message after the prefix.
    if (!parse_json(text, value, error)) {
        error = "the login answer is not JSON: " + error;
        return false;
    }
    if (value.kind != json_value::type::object) {
        error = "the login answer must be a JSON object";
        return false;
    }
    return true;
}

// Members are checked in their order in the line, and the first bad one ends the parse.
// request.line is not set here; read_request_file sets it.
bool parse_request_line(std::string_view line, tool_request& request, std::string& error) {
    json_value value;
    if (!parse_json(line, value, error)) {
        error = "not JSON: " + error;
        return false;
    }
    if (value.kind != json_value::type::object) {
        error = "a request must be a JSON object";
        return false;
    }
    bool has_access = false;
    bool has_topic = false;
    bool has_answer = false;
    // Reset so a reused request keeps nothing from an earlier line. Without "login_answer", the
    // answer stays "{}".
    request.has_user = false;
    request.login_answer = "{}";
    for (size_t i = 0; i < value.names.size(); ++i) {
        const std::string& name = value.names[i];
        const json_value& member = value.values[i];
        // request.has_user doubles as the "user seen" flag. The other three members use local
        // flags.
        bool seen = name == "user" ? request.has_user
                    : name == "login_answer" ? has_answer
                    : name == "access" ? has_access
                    : name == "topic" ? has_topic
                                      : false;
        if (seen) {
            error = "\"" + name + "\" is given twice";
            return false;
        }
        if (name == "user") {
            if (!string_member(member, "user", request.user, error) || !check_user(request.user, error)) return false;
            request.has_user = true;
        } else if (name == "login_answer") {
            if (member.kind != json_value::type::object) {
                error = "\"login_answer\" must be a JSON object";
                return false;
            }
            // Keeps the member's raw text as the answer, not a rebuilt copy of the object.
            request.login_answer = std::string(member.raw);
            has_answer = true;
        } else if (name == "access") {
            std::string word;
            if (!string_member(member, "access", word, error)) return false;
            if (!access_from_word(word, request.access)) {
                error = "unknown access \"" + word + "\" (read, write or subscribe)";
                return false;
            }
            has_access = true;
        } else if (name == "topic") {
            if (!string_member(member, "topic", request.topic, error) || !check_topic(request.topic, error)) {
                return false;
            }
            has_topic = true;
        } else {
            error = "unknown member \"" + name + "\" (user, login_answer, access, topic)";
            return false;
        }
    }
    // Checked after the loop, so member order does not matter.
    // {"login_answer":{},"access":"read","topic":"t"} is refused here.
    if (has_answer && !request.has_user) {
        error = "\"login_answer\" needs a \"user\"";
        return false;
    }
    // A missing "access" is reported before a missing "topic". For example, {"topic":"a"} gives
    // "\"access\" is missing".
    if (!has_access || !has_topic) {
        error = !has_access ? "\"access\" is missing" : "\"topic\" is missing";
        return false;
    }
    return true;
}

bool read_request_file(const std::string& path, std::vector<tool_request>& requests, std::string& error) {
    std::FILE* file = open_input_file(path, error);
    if (file == nullptr) return false;
    size_t number = 0;
    auto take_line = [&](std::string_view line) {
        // Blank lines are counted too, so reported line numbers match the file.
        ++number;
        if (only_white_space(line)) return true;
        tool_request request;
        request.line = number;
        std::string why;
        if (!parse_request_line(line, request, why)) {
            error = path + ":" + std::to_string(number) + ": " + why;
            return false;
        }
        requests.push_back(std::move(request));
        return true;
    };
    std::string pending;
    // Reads 64 KiB at a time. `pending` carries a line that has not ended across reads.
    char chunk[65536];
    bool ok = true;
    while (ok) {
        size_t got = std::fread(chunk, 1, sizeof chunk, file);
        if (got == 0) {
            if (std::ferror(file)) {
                error = path + ": cannot be read";
                ok = false;
            }
            break;
        }
        pending.append(chunk, got);
        size_t start = 0;
        for (size_t end = pending.find('\n'); ok && end != std::string::npos; end = pending.find('\n', start)) {
            // The first bad line sets `ok` to false, which ends the scan, and reading stops with
            // that line's error.
            ok = take_line(std::string_view(pending).substr(start, end - start));
            start = end + 1;
        }
        // Drops the lines already taken. Only the part after the last line feed stays.
        pending.erase(0, start);
        // number + 1 is the line still being read, because `number` counts only the lines already
        // taken.
        if (ok && pending.size() > longest_request_line) {
            error = path + ":" + std::to_string(number + 1) + ": the line is longer than 16 MiB";
            ok = false;
        }
    }
    // A last line with no final line feed is still taken.
    if (ok && !pending.empty()) ok = take_line(pending);
    // Reached on every path once the file is open, including read and parse errors.
    std::fclose(file);
    return ok;
}

}  // namespace bx_tool
