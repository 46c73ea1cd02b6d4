// Keeping the plugin's snapshot current and carrying out the revocations a
// reload queued. The reload runs under snapshot_lock; revocations take the
// queue under snapshot_lock, drop sessions under sessions_lock and ask the
// broker to disconnect with no lock held. When the log asks for them, loads
// and revocations are logged with no lock held.
#pragma once

#include <cstdint>

#include "snapshot/load_report.h"

namespace bx {

// Reloads the snapshot when its file changed (polled at most every
// 2000 ms); with `apply_revocations`, drops the queued users' sessions and
// asks the broker to disconnect them. Call with no lock held.
void refresh_plugin_snapshot(bool apply_revocations);
// The same for a check that read the clock at `now` just before: when no
// poll is due then, the file is not looked at.
void refresh_plugin_snapshot_at(uint64_t now, bool apply_revocations);
// Logs the load `report` tells of. Call with no lock held.
void log_snapshot_load(const load_report& report);

}  // namespace bx
