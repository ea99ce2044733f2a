#pragma once
// Content-security hashes of scripts, as the build enters them into the embedded asset table:
// "'sha256-" + Base64 of the SHA-256 digest + "'". Kept free of everything but OpenSSL, since the
// asset generator compiles it too.

#include <string>
#include <string_view>
#include <vector>

namespace mirrowdale::config {

std::string csp_sha256(std::string_view text);
// The bodies of the page's <script> elements that have no src attribute, in document order.
std::vector<std::string> inline_scripts(std::string_view html);

}  // namespace mirrowdale::config
