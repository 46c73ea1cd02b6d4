// The strtok_r-style tokenizer; see the header.
#include "util/tokens.h"

#include <cstring>

namespace bx {

char* next_token(char* text, char** cursor) {
    char* at = text != nullptr ? text : *cursor;
    if (at == nullptr) return nullptr;
    at += std::strspn(at, token_separators);
    if (*at == '\0') {
        *cursor = at;
        return nullptr;
    }
    char* end = at + std::strcspn(at, token_separators);
    if (*end != '\0') *end++ = '\0';
    *cursor = end;
    return at;
}

}  // namespace bx
