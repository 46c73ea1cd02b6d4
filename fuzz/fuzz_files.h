// Loading snapshot bytes through a scratch file, as the plugin only reads
// snapshots from files. The file lives in $TMPDIR (else /dev/shm, else
// /tmp) only for the length of one load. Header-only, for the fuzz targets.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/lock.h"
#include "plugin/plugin_state.h"
#include "snapshot/permission_snapshot.h"

namespace bx_fuzz {

inline const std::string& scratch_snapshot_path() {
    static const std::string path = [] {
        const char* folder = std::getenv("TMPDIR");
        if (folder == nullptr) folder = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
        return std::string(folder) + "/bx_fuzz_snapshot_" + std::to_string(::getpid()) + ".txt";
    }();
    return path;
}

// Loads `bytes` as the snapshot file of the plugin, under snapshot_lock.
inline void load_snapshot_bytes(const std::string& bytes, bx::string_list* revoked) {
    const std::string& path = scratch_snapshot_path();
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) std::abort();
    bool written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    if (std::fclose(file) != 0 || !written) std::abort();
    {
        bx::lock_guard hold(bx::g_plugin.snapshot_lock);
        bx::load_snapshot(bx::g_plugin.snapshot, path.c_str(), revoked);
    }
    std::remove(path.c_str());
}

}  // namespace bx_fuzz
