// The log option's words; see the header.
#include "log/log_setting.h"

#include <cstring>

namespace bx {

// Each word is compared whole and case-sensitively by strcmp, so "All" or "off " matches nothing
// and the call returns false.
bool read_log_setting(const char* value, log_setting* setting) {
    if (value == nullptr) return false;
    struct named_setting {
        const char* word;
        log_setting setting;
    };
    static constexpr named_setting names[] = {
        {"off", log_setting::off}, {"refusals", log_setting::refusals}, {"all", log_setting::all}};
    // The three words differ, so at most one entry matches, and the first match returns.
    for (const named_setting& named : names) {
        if (std::strcmp(value, named.word) == 0) {
            *setting = named.setting;
            return true;
        }
    }
    return false;
}

}  // namespace bx
