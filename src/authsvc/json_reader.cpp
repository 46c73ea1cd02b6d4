// Placeholder until the JSON reader lands: nothing is found.
#include "authsvc/json_reader.h"

namespace bx {

const char* json_find_value(const char*, const char*) { return nullptr; }
char* json_copy_string(const char*, const char*) { return nullptr; }

}  // namespace bx
