// Whether a client's live session holds a feature. Takes sessions_lock
// itself; call with no lock held.
#pragma once

namespace bx {

bool feature_check(const void* client, const char* feature_name);

}  // namespace bx
