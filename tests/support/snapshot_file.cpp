// Snapshot files for tests; see the header.
#include "support/snapshot_file.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <system_error>
#include <thread>

#if defined(_WIN32)
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <process.h>
#include <sys/utime.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>
#endif

namespace bx_test {

namespace {

// Writes `contents` as the whole of a new file at `path`, in binary mode.
bool write_whole_file(const std::string& path, const std::string& contents) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) return false;
    const bool written = std::fwrite(contents.data(), 1, contents.size(), file) == contents.size();
    return std::fclose(file) == 0 && written;
}

}  // namespace

bool write_snapshot(const std::string& path, const std::string& contents, int64_t mtime_seconds) {
    const std::string temporary = path + ".writing";
    if (!write_whole_file(temporary, contents)) return false;
#if defined(_WIN32)
    struct _utimbuf times {};
    times.actime = static_cast<time_t>(mtime_seconds);
    times.modtime = static_cast<time_t>(mtime_seconds);
    if (_utime(temporary.c_str(), &times) != 0) return false;
#else
    struct utimbuf times {};
    times.actime = static_cast<time_t>(mtime_seconds);
    times.modtime = static_cast<time_t>(mtime_seconds);
    if (utime(temporary.c_str(), &times) != 0) return false;
#endif
    return replace_file(temporary, path);
}

bool replace_file(const std::string& from, const std::string& to) {
    std::error_code error;
    std::filesystem::rename(from, to, error);
#if defined(_WIN32)
    // Windows refuses the rename while a load holds the old file open; a
    // writer there tries again, for at most 2 s here.
    for (int attempt = 0; error && attempt < 400; ++attempt) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        std::filesystem::rename(from, to, error);
    }
#endif
    return !error;
}

bool replace_keeping_time(const std::string& path, const std::string& contents) {
    const std::string temporary = path + ".replacing";
    if (!write_whole_file(temporary, contents)) return false;
#if defined(_WIN32)
    const DWORD sharing = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    HANDLE old_file = CreateFileA(path.c_str(), FILE_READ_ATTRIBUTES, sharing, nullptr, OPEN_EXISTING, 0, nullptr);
    if (old_file == INVALID_HANDLE_VALUE) return false;
    FILETIME written_at{};
    const bool read = GetFileTime(old_file, nullptr, nullptr, &written_at) != 0;
    CloseHandle(old_file);
    if (!read) return false;
    HANDLE new_file =
        CreateFileA(temporary.c_str(), FILE_WRITE_ATTRIBUTES, sharing, nullptr, OPEN_EXISTING, 0, nullptr);
    if (new_file == INVALID_HANDLE_VALUE) return false;
    const bool set = SetFileTime(new_file, nullptr, nullptr, &written_at) != 0;
    CloseHandle(new_file);
    if (!set) return false;
#else
    struct stat old_file {};
    if (stat(path.c_str(), &old_file) != 0) return false;
    const timespec times[2] = {old_file.st_atim, old_file.st_mtim};
    if (utimensat(AT_FDCWD, temporary.c_str(), times, 0) != 0) return false;
#endif
    return replace_file(temporary, path);
}

namespace {

// The process's scratch folder, removed with everything in it when the
// process ends, so test runs leave nothing behind in the temp folder.
class scratch_folder {
public:
    scratch_folder() {
        std::error_code error;
#if defined(_WIN32)
        const long process = static_cast<long>(_getpid());
#else
        const long process = static_cast<long>(getpid());
#endif
        // One folder per process: several test runs may share the machine.
        path_ = std::filesystem::temp_directory_path(error) / ("bx_tests_" + std::to_string(process));
        std::filesystem::create_directories(path_, error);
    }
    ~scratch_folder() {
        std::error_code error;
        std::filesystem::remove_all(path_, error);
    }
    scratch_folder(const scratch_folder&) = delete;
    scratch_folder& operator=(const scratch_folder&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

}  // namespace

std::string scratch_path(const std::string& name) {
    static const scratch_folder folder;
    return (folder.path() / name).string();
}

}  // namespace bx_test
