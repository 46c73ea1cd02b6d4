// The topic filter matcher of the key-topic lists and the access rules.
// Pure apart from the capture copies it appends; no lock of its own (the
// caller's lock guards the filter it passes).
#pragma once

#include "util/string_list.h"

namespace bx {

// Whether `filter` matches `topic`. '+' takes the text up to the next '/'
// or the end (possibly empty), '#' takes at least one remaining character;
// both act wherever they stand, also inside a level. Wildcards in the topic
// are ordinary characters. With `captures` given, a copy of the text of
// each '+' is appended in order; a copy that cannot be made is left out.
// A null filter or topic matches nothing.
bool topic_filter_match(const char* filter, const char* topic, string_list* captures);

// Frees the texts of `captures` and keeps its room for the next match.
void clear_captures(string_list& captures);

}  // namespace bx
