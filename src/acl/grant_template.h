// Turning an access rule's grant template into a grant name by filling its
// numbered placeholders ("{0}", "{1}", ...) with the captures of the rule's
// filter. Pure apart from the returned heap text; no lock.
#pragma once

#include "util/string_list.h"

namespace bx {

// A new heap text (the caller frees it with mem_free), or null when memory
// is short or `grant_template` is null. A '{' that does not open a
// placeholder naming an existing capture is kept as written. The name is
// cut where it would outgrow twice the template's and captures' length.
char* expand_grant_template(const char* grant_template, const string_list& captures);

}  // namespace bx
