// Reading a broker configuration file; see the header. Lines are read as
// the broker reads them: line ends stripped, the keyword from the first
// character that is not a space up to the next space, an option's value
// after it with leading blanks skipped.
#include "tool/broker_config.h"

#include <sstream>
#include <utility>
#include <vector>

#include "tool/input_file.h"

namespace bx_tool {
namespace {

struct plugin_section {
    std::string path;
    size_t line;
    std::vector<std::pair<std::string, std::string>> options;
};

bool loads_this_plugin(const std::string& path) {
    size_t slash = path.find_last_of("/\\");
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    return name.find("bx_auth") != std::string::npos;
}

bool starts_with(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

}  // namespace

bool read_broker_config(const std::string& path, bx::plugin_options& options, std::string& error) {
    std::string text;
    if (!read_input_file(path, text, error)) return false;
    std::istringstream file(text);
    std::vector<plugin_section> sections;
    std::string line;
    size_t number = 0;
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
        if (keyword == "plugin" || keyword == "auth_plugin" || keyword == "global_plugin") {
            sections.push_back({value, number, {}});
            continue;
        }
        size_t prefix = starts_with(keyword, "auth_opt_") ? 9 : starts_with(keyword, "plugin_opt_") ? 11 : 0;
        if (prefix == 0) continue;
        if (sections.empty()) {
            error = where + keyword + " comes before any plugin line";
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
        sections.back().options.emplace_back(keyword.substr(prefix), value);
    }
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
