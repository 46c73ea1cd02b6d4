// Building the login body. The length is measured first so the body takes
// exactly one allocation.
#include "session/login_body.h"

#include <cstring>

#include "util/alloc.h"

namespace bx {
namespace {

// The escape letter of a byte that has a short JSON escape, or 0.
char short_escape(unsigned char byte) {
    switch (byte) {
        case '"': return '"';
        case '\\': return '\\';
        case '\b': return 'b';
        case '\f': return 'f';
        case '\n': return 'n';
        case '\r': return 'r';
        case '\t': return 't';
        default: return 0;
    }
}

size_t escaped_length(const char* text) {
    size_t length = 0;
    for (const unsigned char* at = reinterpret_cast<const unsigned char*>(text); *at != 0; ++at) {
        if (short_escape(*at) != 0) {
            length += 2;
        } else if (*at < 0x20) {
            length += 6;  // \u00XX
        } else {
            length += 1;
        }
    }
    return length;
}

// Writes the text as a quoted JSON string at `out`; returns the end.
char* write_string(char* out, const char* text) {
    static const char hex_digits[] = "0123456789abcdef";
    *out++ = '"';
    for (const unsigned char* at = reinterpret_cast<const unsigned char*>(text); *at != 0; ++at) {
        char letter = short_escape(*at);
        if (letter != 0) {
            *out++ = '\\';
            *out++ = letter;
        } else if (*at < 0x20) {
            memcpy(out, "\\u00", 4);
            out[4] = hex_digits[*at >> 4];
            out[5] = hex_digits[*at & 0x0f];
            out += 6;
        } else {
            *out++ = static_cast<char>(*at);
        }
    }
    *out++ = '"';
    return out;
}

char* write_raw(char* out, const char* text) {
    size_t length = strlen(text);
    memcpy(out, text, length);
    return out + length;
}

}  // namespace

char* build_login_body(const char* username, const char* password, const char* address) {
    static const char username_member[] = "{\"username\":";
    static const char password_member[] = ",\"password\":";
    static const char address_member[] = ",\"address\":";
    // The three member names, six quotes, the closing brace and the NUL.
    size_t size = (sizeof username_member - 1) + (sizeof password_member - 1) +
                  (sizeof address_member - 1) + 6 + 2 + escaped_length(username) +
                  escaped_length(password) + escaped_length(address);
    char* body = static_cast<char*>(mem_alloc(size));
    if (body == nullptr) return nullptr;
    char* out = write_raw(body, username_member);
    out = write_string(out, username);
    out = write_raw(out, password_member);
    out = write_string(out, password);
    out = write_raw(out, address_member);
    out = write_string(out, address);
    *out++ = '}';
    *out = '\0';
    return body;
}

}  // namespace bx
