// The topic access check of every read, publish and subscribe.
#pragma once

namespace bx {

// 0 when allowed, 12 when denied. A null topic is denied at once. Takes its
// own locks; call with no lock held.
int access_check(int access, const void* client, const char* topic);

}  // namespace bx
