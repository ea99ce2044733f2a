#pragma once
// Just enough XML for a gateway's device description and its SOAP answers: the text of elements
// found by local name, whatever namespace prefix the gateway gave them.  Not a validating parser:
// an element that is opened and never closed, or a tag that never ends, is an error.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mirrowdale::services::upnp {

// The raw inner text of every element called `name` (prefix ignored), outermost first, in
// document order.  Elements nested inside a match are not listed separately.
std::expected<std::vector<std::string_view>, std::string> xml_elements(std::string_view xml, std::string_view name);

// The first such element's text, entities decoded and surrounding blanks trimmed; nothing when
// there is none.
std::expected<std::optional<std::string>, std::string> xml_text(std::string_view xml, std::string_view name);

// `text` with the five characters XML reserves written as entities.
std::string xml_escape(std::string_view text);

}  // namespace mirrowdale::services::upnp
