// Keeping the plugin's snapshot current and carrying out the revocations a
// reload queued. The reload runs under snapshot_lock; revocations take the
// queue under snapshot_lock, drop sessions under sessions_lock and ask the
// broker to disconnect with no lock held. When the log asks for them, loads
// and revocations are logged with no lock held.
#pragma once

#include <cstdint>

#include "snapshot/load_report.h"

namespace bx {

// How long one call may work on a load of the snapshot, in microseconds:
// a check or login of the module that decides logins at once, so no check
// waits long behind a load; a tick of the module whose logins are answered
// later, which asks for the next tick at once while a load is under way;
// and none for that module's checks, which never load.
inline constexpr uint64_t check_load_slice_us = 1000;
inline constexpr uint64_t tick_load_slice_us = 4000;
inline constexpr uint64_t no_load_slice_us = 0;

// Keeps the snapshot current: polls the file (at most every 2000 ms), and
// works on a load of a changed version for at most `slice_us` (see
// snapshot_refresh.h; another thread's load is left to it); with
// `apply_revocations`, drops the queued users' sessions and asks the broker
// to disconnect them. Call with no lock held.
void refresh_plugin_snapshot(bool apply_revocations, uint64_t slice_us = check_load_slice_us);
// The same for a check that read the clock at `now` just before: when no
// poll is due then and no load is under way, the file is not looked at.
void refresh_plugin_snapshot_at(uint64_t now, bool apply_revocations, uint64_t slice_us = check_load_slice_us);
// Without a lock: whether a load of the snapshot is under way (or the
// tables it replaced are being freed).
bool plugin_snapshot_load_pending();
// Logs the load `report` tells of. Call with no lock held.
void log_snapshot_load(const load_report& report);

}  // namespace bx
