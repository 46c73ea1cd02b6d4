// Reading a broker configuration file; see the header. Lines are read as
// the broker reads them: line ends stripped, the keyword from the first
// character that is not a space up to the next space, an option's value
// after it with leading blanks skipped. The files of an include_dir line in
// the main file are read in its place, in the broker's order. As in the
// broker, each file has its own current plugin: an option line belongs to
// the last plugin line before it in the same file, and one with no plugin
// line before it in its file is refused.
#include "tool/broker_config.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <sstream>
#include <system_error>
#include <utility>
#include <vector>

#include "tool/input_file.h"

namespace bx_tool {
namespace {

struct plugin_section {
    std::string path;
    size_t line;
    std::vector<std::pair<std::string, std::string>> options;
    std::string name;  // a plugin_load line's name; empty for the other plugin lines
};

bool loads_this_plugin(const std::string& path) {
    size_t slash = path.find_last_of("/\\");
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    return name.find("bx_auth") != std::string::npos;
}

bool starts_with(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

// The broker's order of an include_dir's files: letter case ignored first,
// then, between names equal but for case, by the characters themselves.
bool broker_order(const std::string& a, const std::string& b) {
    size_t i = 0;
    for (; i < a.size() && i < b.size(); ++i) {
        const int folded = std::toupper(static_cast<unsigned char>(a[i])) - std::toupper(static_cast<unsigned char>(b[i]));
        if (folded != 0) return folded < 0;
        if (a[i] != b[i]) return a[i] < b[i];
    }
    return a.size() < b.size();
}

// The files an include_dir line names, as the broker takes them: every
// entry whose name is longer than ".conf" and ends in it, in broker_order.
bool include_dir_files(const std::string& folder, std::vector<std::string>& files) {
    std::error_code failure;
    std::filesystem::directory_iterator entries(folder, failure);
    if (failure) return false;
    std::vector<std::string> names;
    for (const auto& entry : entries) {
        const std::string name = entry.path().filename().string();
        if (name.size() > 5 && name.compare(name.size() - 5, 5, ".conf") == 0) names.push_back(name);
    }
    std::sort(names.begin(), names.end(), broker_order);
    for (const std::string& name : names) files.push_back((std::filesystem::path(folder) / name).string());
    return true;
}

bool read_config_file(const std::string& path, bool main_file, std::vector<plugin_section>& sections,
                      std::string& error);

// Reads the files of an include_dir line in its place, as the broker does;
// only the main file may have one.
bool read_include_dir(const std::string& where, const std::string& folder, bool main_file,
                      std::vector<plugin_section>& sections, std::string& error) {
    if (!main_file) {
        error = where + "include_dir is only valid in the main configuration file";
        return false;
    }
    if (folder.empty()) {
        error = where + "include_dir has no value; the broker refuses it";
        return false;
    }
    std::vector<std::string> files;
    if (!include_dir_files(folder, files)) {
        error = where + "the include_dir folder " + folder + " cannot be read";
        return false;
    }
    for (const std::string& file : files) {
        if (!read_config_file(file, false, sections, error)) return false;
    }
    return true;
}

bool read_config_file(const std::string& path, bool main_file, std::vector<plugin_section>& sections,
                      std::string& error) {
    std::string text;
    if (!read_input_file(path, text, error)) return false;
    std::istringstream file(text);
    std::string line;
    size_t number = 0;
    // The section this file's option lines go to; none until the file has
    // a plugin line of its own, whatever the files read before it hold.
    size_t current = std::string::npos;
    while (std::getline(file, line)) {
        ++number;
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
        if (line.empty() || line[0] == '#') continue;
        // Spaces before the keyword are skipped, as the broker's split does.
        const size_t keyword_start = line.find_first_not_of(' ');
        if (keyword_start == std::string::npos) continue;
        size_t space = line.find(' ', keyword_start);
        std::string keyword = line.substr(keyword_start, space - keyword_start);
        std::string rest = space == std::string::npos ? std::string() : line.substr(space + 1);
        size_t value_start = rest.find_first_not_of(" \t");
        std::string value = value_start == std::string::npos ? std::string() : rest.substr(value_start);
        const std::string where = path + ":" + std::to_string(number) + ": ";
        if (keyword == "include_dir") {
            if (!read_include_dir(where, value, main_file, sections, error)) return false;
            continue;
        }
        if (keyword == "plugin" || keyword == "auth_plugin" || keyword == "global_plugin") {
            if (value.empty()) {
                error = where + keyword + " has no value; the broker refuses it";
                return false;
            }
            sections.push_back({value, number, {}, {}});
            current = sections.size() - 1;
            continue;
        }
        // mosquitto 2.1's named plugins: "plugin_load NAME PATH" loads one and
        // takes the option lines after it; "plugin_use NAME" hands the lines
        // after it to the plugin of that name again.
        if (keyword == "plugin_load" || keyword == "plugin_use") {
            const size_t name_end = value.find(' ');
            const std::string name = value.substr(0, name_end);
            const auto named = std::find_if(sections.begin(), sections.end(),
                                            [&](const plugin_section& section) { return section.name == name; });
            if (name.empty()) {
                error = where + keyword + " has no value; the broker refuses it";
                return false;
            }
            if (keyword == "plugin_use") {
                if (named == sections.end()) {
                    error = where + "plugin_use names " + name +
                            ", which no plugin_load line before it loads; the broker refuses it";
                    return false;
                }
                current = static_cast<size_t>(named - sections.begin());
                continue;
            }
            if (named != sections.end()) {
                error = where + "plugin_load names " + name + " a second time; the broker refuses it";
                return false;
            }
            const std::string plugin_path = name_end == std::string::npos ? std::string() : value.substr(name_end + 1);
            if (plugin_path.empty()) {
                error = where + "plugin_load " + name + " has no plugin path; the broker refuses it";
                return false;
            }
            sections.push_back({plugin_path, number, {}, name});
            current = sections.size() - 1;
            continue;
        }
        if (keyword == "auth_plugin_deny_special_chars" && current == std::string::npos) {
            error = where + keyword + " comes before any plugin line of its file; the broker refuses it";
            return false;
        }
        size_t prefix = starts_with(keyword, "auth_opt_") ? 9 : starts_with(keyword, "plugin_opt_") ? 11 : 0;
        if (prefix == 0) continue;
        if (current == std::string::npos) {
            error = where + keyword + " comes before any plugin line of its file; the broker refuses it";
            return false;
        }
        if (keyword.size() < prefix + 3) {
            error = where + "the option name " + keyword + " is too short for the broker";
            return false;
        }
        if (value.empty()) {
            error = where + keyword + " has no value; the broker refuses it";
            return false;
        }
        sections[current].options.emplace_back(keyword.substr(prefix), value);
    }
    return true;
}

}  // namespace

bool read_broker_config(const std::string& path, bx::plugin_options& options, std::string& error) {
    std::vector<plugin_section> sections;
    if (!read_config_file(path, true, sections, error)) return false;
    const plugin_section* chosen = nullptr;
    int ours = 0;
    for (const plugin_section& section : sections) {
        if (!loads_this_plugin(section.path)) continue;
        ++ours;
        if (chosen == nullptr) chosen = &section;
    }
    if (ours == 0 && sections.size() == 1) chosen = &sections.front();
    if (chosen == nullptr || ours > 1) {
        error = path + (sections.empty() ? ": no plugin or auth_plugin line"
                        : ours > 1       ? ": more than one plugin line loads mosquitto_bx_auth"
                                         : ": no plugin line loads mosquitto_bx_auth");
        return false;
    }
    for (const auto& [key, value] : chosen->options) bx::apply_option(options, key.c_str(), value.c_str());
    return true;
}

}  // namespace bx_tool
