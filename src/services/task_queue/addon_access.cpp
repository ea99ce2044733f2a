/*
 * Renders an add-on failure message as quoted text; only quotes and backslashes are escaped, so
 * line breaks pass through unchanged.
 */
#include "services/task_queue/addon_access.hpp"

namespace mirrowdale::services::task_queue {

std::string addon_error_display(std::string_view message) {
    std::string out = "Error(\"";
    for (char c : message) {
        if (c == '"' || c == '\\') out.push_back('\\');
        out.push_back(c);
    }
    out += "\")";
    return out;
}

}  // namespace mirrowdale::services::task_queue
