#pragma once
// The add-ons' Python sources as the build carried them: "<addon id>/<file name>" and the text.

#include <cstddef>
#include <string_view>

namespace mirrowdale::services::addons::detail {

struct EmbeddedSource {
    std::string_view path;
    std::string_view text;
};

extern const EmbeddedSource kEmbeddedSources[];
extern const std::size_t kEmbeddedSourceCount;

}  // namespace mirrowdale::services::addons::detail
