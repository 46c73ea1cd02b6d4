// Opening and reading the tool's input files; see the header.
#include "tool/input_file.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "platform/replaceable_file.h"

namespace bx_tool {

std::FILE* open_input_file(const std::string& path, std::string& error) {
    std::error_code failure;
    const std::filesystem::file_type type = std::filesystem::status(path, failure).type();
    if (type == std::filesystem::file_type::directory) {
        error = path + ": is a folder, not a file";
        return nullptr;
    }
    if (type == std::filesystem::file_type::character || type == std::filesystem::file_type::block ||
        type == std::filesystem::file_type::socket) {
        error = path + ": is not a regular file or a pipe";
        return nullptr;
    }
    // Opened as the plugin opens the snapshot, so a writer installing a new
    // version meanwhile is not refused.
    std::FILE* file = bx::open_replaceable_file(path.c_str());
    if (file == nullptr) {
        // The C library's own open tells the reason in words.
        errno = 0;
        std::FILE* again = std::fopen(path.c_str(), "rb");
        if (again != nullptr) std::fclose(again);
        error = path + ": " + (again == nullptr && errno != 0 ? std::strerror(errno) : "cannot be opened");
    }
    return file;
}

bool read_input_file(const std::string& path, std::string& text, std::string& error) {
    std::FILE* file = open_input_file(path, error);
    if (file == nullptr) return false;
    text.clear();
    char chunk[1 << 16];
    size_t got = 0;
    while ((got = std::fread(chunk, 1, sizeof chunk, file)) > 0) text.append(chunk, got);
    const bool failed = std::ferror(file) != 0;
    const int reason = errno;
    std::fclose(file);
    if (failed) {
        error = path + ": cannot be read (" + std::strerror(reason) + ")";
        return false;
    }
    return true;
}

}  // namespace bx_tool
