// Building a log line; see the header.
#include "log/log_line.h"

#include <cstdarg>
#include <cstdio>

namespace bx {
namespace {

constexpr const char line_prefix[] = "bx_auth: ";
constexpr const char cut_mark[] = " (cut)";

// One byte is always kept for the terminator, so this is how much can still be appended.
size_t room(const log_line& line) { return sizeof line.text - 1 - line.length; }

void append_bytes(log_line& line, const char* bytes, size_t count) {
    // Bytes beyond the room are dropped silently, and the terminator is rewritten after every
    // call.
    for (size_t i = 0; i < count && room(line) > 0; ++i) line.text[line.length++] = bytes[i];
    line.text[line.length] = '\0';
}

// The escaped form of one byte in `out` (at most 4 bytes); its length.
size_t escape_byte(unsigned char byte, char (&out)[4]) {
    static const char hex[] = "0123456789abcdef";
    if (byte == '"' || byte == '\\') {
        out[0] = '\\';
        out[1] = static_cast<char>(byte);
        return 2;
    }
    if (byte >= 0x20 && byte < 0x7f) {
        out[0] = static_cast<char>(byte);
        return 1;
    }
    out[0] = '\\';
    out[1] = 'x';
    out[2] = hex[byte >> 4];
    out[3] = hex[byte & 0x0f];
    return 4;
}

}  // namespace

void start_log_line(log_line& line) {
    line.length = 0;
    line.text[0] = '\0';
    append_words(line, line_prefix);
}

void append_words(log_line& line, const char* words) {
    for (const char* c = words; *c != '\0' && room(line) > 0; ++c) line.text[line.length++] = *c;
    line.text[line.length] = '\0';
}

void append_counted_words(log_line& line, const char* words, size_t count) {
    for (size_t i = 0; i < count && words[i] != '\0' && room(line) > 0; ++i) line.text[line.length++] = words[i];
    line.text[line.length] = '\0';
}

void append_format(log_line& line, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    // vsnprintf gets room + 1 so it may use the terminator slot. It returns the full length
    // wanted, so the length grows by at most the room: with room 3 and 10 bytes wanted, it grows
    // by 3.
    const int written = std::vsnprintf(line.text + line.length, room(line) + 1, format, arguments);
    va_end(arguments);
    // On a formatting error the text is ended again at the current length.
    if (written < 0) {
        line.text[line.length] = '\0';
        return;
    }
    const size_t added = static_cast<size_t>(written);
    line.length += added < room(line) ? added : room(line);
}

void append_quoted(log_line& line, const char* value, size_t limit) {
    if (value == nullptr) {
        append_words(line, "none");
        return;
    }
    // Both quotes and the cut mark must fit, or an open quote could end the line.
    constexpr size_t frame = 2 + sizeof cut_mark - 1;
    // frame is 2 + 6 = 8 bytes. With less room the value is left out whole, quotes included, and
    // the limit shrinks so the closing quote and cut mark still fit.
    if (room(line) < frame) return;
    if (limit > room(line) - frame) limit = room(line) - frame;
    append_bytes(line, "\"", 1);
    size_t used = 0;
    bool cut = false;
    for (const unsigned char* c = reinterpret_cast<const unsigned char*>(value); *c != '\0'; ++c) {
        char escaped[4];
        const size_t size = escape_byte(*c, escaped);
        // The limit counts escaped bytes, and an escape is never split. A 4-byte \x escape that
        // would pass the limit ends the value there and marks it cut.
        if (used + size > limit) {
            cut = true;
            break;
        }
        append_bytes(line, escaped, size);
        used += size;
    }
    append_bytes(line, "\"", 1);
    if (cut) append_words(line, cut_mark);
}

}  // namespace bx
