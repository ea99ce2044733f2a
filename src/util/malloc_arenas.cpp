#include "util/malloc_arenas.hpp"

#include <malloc.h>

#include <cstdlib>

namespace mirrowdale::util {

void limit_malloc_arenas() {
    if (std::getenv("MALLOC_ARENA_MAX")) return;
    mallopt(M_ARENA_MAX, kMallocArenas);
}

}  // namespace mirrowdale::util
