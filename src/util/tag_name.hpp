#pragma once
// The one written form of a tag name, whichever way the name comes in (a route's path or query,
// the tagger's answer, a WD14 sidecar): lower-cased with the full Unicode mapping, every space
// (U+0020) an underscore. Other white space stays as it is; callers trim where their input calls
// for it.

#include <string>
#include <string_view>

namespace mirrowdale::util {

std::string tag_name_form(std::string_view name);

}  // namespace mirrowdale::util
