// session_serves; see the header.
#include "session/client_report.h"

#include <cstring>

namespace bx {

// Only the report's username can be null; the record's username is an array.
bool session_serves(const client_session& record, const client_report& report) {
    // An offered id must match the record's bytes, and a null on either side refuses before strcmp
    // sees it.
    if (report.has_client_id &&
        (report.client_id == nullptr || record.client_id == nullptr ||
         std::strcmp(record.client_id, report.client_id) != 0)) {
        return false;
    }
    return !report.has_username || (report.username != nullptr && std::strcmp(record.username, report.username) == 0);
}

}  // namespace bx
