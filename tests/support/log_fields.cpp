// Reading the plugin's log lines: see log_fields.h.
#include "support/log_fields.h"

namespace bx_test {

std::string outside_quotes(const std::string& line) {
    std::string outside;
    size_t i = 0;
    while (i < line.size()) {
        if (line[i] != '"') {
            outside += line[i++];
            continue;
        }
        size_t j = i + 1;
        while (j < line.size() && line[j] != '"') j += line[j] == '\\' ? 2 : 1;
        if (j >= line.size()) {
            outside += line.substr(i);
            break;
        }
        // Each closed field leaves two quotes, and a following " (cut)" marker is dropped with it.
        // For example, `a "x\"y" (cut) b` gives `a "" b`.
        outside += "\"\"";
        i = j + 1;
        if (line.compare(i, 6, " (cut)") == 0) i += 6;
    }
    return outside;
}

bool printable_ascii(const std::string& line) {
    for (unsigned char c : line) {
        // Bytes are compared as unsigned values, so tab, newline and every byte above 0x7e fail.
        if (c < 0x20 || c > 0x7e) return false;
    }
    return true;
}

}  // namespace bx_test
