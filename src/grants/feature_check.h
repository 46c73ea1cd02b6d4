// Whether a session's feature list holds a feature: the item "*", the
// identical item, or an item "<prefix>.*" for a dotted prefix of the name.
// Pure function over the list given; the caller keeps the list still (the
// plugin holds sessions_lock over the live session's list).
#pragma once

#include "util/string_list.h"

namespace bx {

// False for an empty list, and when the scratch memory for the dotted
// prefixes cannot be had.
bool features_hold(const string_list& features, const char* feature_name);

}  // namespace bx
