// The strtok_r-style tokenizer; see the header.
#include "util/tokens.h"

namespace bx {

char* next_token(char* text, char** cursor) {
    char* at = text != nullptr ? text : *cursor;
    if (at == nullptr) return nullptr;
    while (is_token_separator(*at)) ++at;
    // The cursor stays on the NUL, so later calls made with a null text keep returning null.
    if (*at == '\0') {
        *cursor = at;
        return nullptr;
    }
    char* end = at;
    while (*end != '\0' && !is_token_separator(*end)) ++end;
    // The token is ended in place and the cursor moves past that one separator; at the buffer's
    // end the cursor stays on the NUL.
    if (*end != '\0') *end++ = '\0';
    *cursor = end;
    return at;
}

}  // namespace bx
