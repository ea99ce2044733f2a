// The LADA release this build names.  Both values are build settings (see CMakeLists.txt); the
// manifest arrives hex-encoded so that any bytes survive the compiler's command line.

#include <optional>
#include <string>
#include <string_view>

#include "services/lada/manifest.hpp"
#include "util/log.hpp"

#ifndef MIRROWDALE_LADA_RELEASE_URL
#define MIRROWDALE_LADA_RELEASE_URL ""
#endif
#ifndef MIRROWDALE_LADA_RELEASE_MANIFEST_HEX
#define MIRROWDALE_LADA_RELEASE_MANIFEST_HEX ""
#endif

namespace mirrowdale::services::lada {

namespace {

// Joins each pair of digits into one byte, in either letter case: "4c" gives 4 * 16 + 12 = 76. One
// character that is not a hex digit discards everything decoded so far and returns an empty
// string.
std::string from_hex(std::string_view hex) {
    auto value = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string out;
    out.reserve(hex.size() / 2);
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        const int high = value(hex[i]);
        const int low = value(hex[i + 1]);
        if (high < 0 || low < 0) return {};
        out.push_back(static_cast<char>(high * 16 + low));
    }
    return out;
}

}  // namespace

// The lambda runs once, on the first call, and C++ makes concurrent first callers wait for it.
// Later calls return a reference to the same stored result, so a rejected manifest is logged a
// single time and stays rejected until the process ends.
const std::optional<LadaReleaseTrust>& built_in_lada_release() {
    static const std::optional<LadaReleaseTrust> trust = []() -> std::optional<LadaReleaseTrust> {
        constexpr std::string_view url = MIRROWDALE_LADA_RELEASE_URL;
        constexpr std::string_view manifest = MIRROWDALE_LADA_RELEASE_MANIFEST_HEX;
        // Both settings are needed; a URL without a manifest, or the reverse, counts as no release
        // and is not logged.
        if (url.empty() || manifest.empty()) return std::nullopt;
        auto pinned = lada_release_trust(url, from_hex(manifest));
        if (!pinned) {
            util::log::error("mirrowdale_lib::services::lada", "{}", pinned.error());
            return std::nullopt;
        }
        return *pinned;
    }();
    return trust;
}

}  // namespace mirrowdale::services::lada
