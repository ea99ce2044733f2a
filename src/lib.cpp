#include "lib.hpp"

#include "util/log.hpp"

namespace mirrowdale {

int run(int, char**) {
    util::log::info("mirrowdale_lib", "[Startup] Mirrowdale {}", MIRROWDALE_VERSION);
    return 0;
}

}  // namespace mirrowdale
