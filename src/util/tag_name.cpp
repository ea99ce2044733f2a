/*
 * Lower-cases the name into a new string, then replaces the spaces in that copy.
 */
#include "util/tag_name.hpp"

#include <algorithm>

#include "util/unicode_text.hpp"

namespace mirrowdale::util {

std::string tag_name_form(std::string_view name) {
    std::string form = unicode_lower(name);
    std::replace(form.begin(), form.end(), ' ', '_');
    return form;
}

}  // namespace mirrowdale::util
