// Text helpers; see the header.
#include "util/text.h"

#include <cstring>

namespace bx {

void copy_text(char* dest, size_t size, const char* source) {
    size_t length = 0;
    // The copy stops at size - 1 bytes or at the NUL of `source`, whichever comes first; with size
    // 4, "hello" becomes "hel".
    if (source != nullptr) {
        while (length + 1 < size && source[length] != '\0') ++length;
        std::memcpy(dest, source, length);
    }
    dest[length] = '\0';
}

bool starts_with(const char* text, const char* prefix) {
    if (text == nullptr) return false;
    return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

int32_t read_decimal(const char* text, bool* out_of_range) {
    if (out_of_range != nullptr) *out_of_range = false;
    if (text == nullptr) return 0;
    // The white space that isspace() accepts in the C locale.
    while (*text == ' ' || (*text >= '\t' && *text <= '\r')) ++text;
    bool negative = false;
    if (*text == '+' || *text == '-') negative = *text++ == '-';
    int64_t value = 0;
    bool clipped = false;
    // Digits are still consumed after clipping, but nothing more is added, so the 64-bit value
    // cannot overflow however many digits follow.
    for (; *text >= '0' && *text <= '9'; ++text) {
        if (!clipped) {
            value = value * 10 + (*text - '0');
            // The limit is INT32_MAX + 1 so that "-2147483648" reads exactly as INT32_MIN; a
            // positive 2147483648 is still caught below.
            if (value > static_cast<int64_t>(INT32_MAX) + 1) clipped = true;
        }
    }
    if (negative) value = -value;
    if (clipped || value > INT32_MAX || value < INT32_MIN) {
        if (out_of_range != nullptr) *out_of_range = true;
        // An out-of-range value saturates toward its sign.
        return negative ? INT32_MIN : INT32_MAX;
    }
    return static_cast<int32_t>(value);
}

// `text` must not be null, because strlen reads it.
uint32_t hash_text(const char* text) {
    // Eight bytes a step, then a final mix that folds the high bits into
    // the low ones, which pick the slot.
    const size_t length = std::strlen(text);
    uint64_t hash = 0x9e3779b97f4a7c15ULL ^ length;
    size_t at = 0;
    for (; at + 8 <= length; at += 8) {
        uint64_t word = 0;
        // The eight bytes are read with memcpy because the text need not be aligned; the word
        // takes the platform's byte order.
        std::memcpy(&word, text + at, 8);
        hash = (hash ^ word) * 0xff51afd7ed558ccdULL;
        hash ^= hash >> 32;
    }
    uint64_t tail = 0;
    // The last 0 to 7 bytes are packed into `tail` with the first byte lowest; a length of 11
    // leaves 3 bytes, at shifts 0, 8 and 16.
    for (size_t shift = 0; at < length; ++at, shift += 8) {
        tail |= static_cast<uint64_t>(static_cast<unsigned char>(text[at])) << shift;
    }
    hash = (hash ^ tail) * 0xc4ceb9fe1a85ec53ULL;
    hash ^= hash >> 29;
    return static_cast<uint32_t>(hash);
}

}  // namespace bx
