#pragma once
// The C library's allocator gives each thread that finds the others' heaps busy a heap of its
// own, up to eight per core, and each keeps the memory freed into it.  A server whose requests
// fan out over many threads then holds far more than it uses (measured: about a third of the peak
// resident size when sixteen list requests run at once over a hundred directories).  A few heaps
// shared by all threads serve the same load at the same speed.

namespace mirrowdale::util {

inline constexpr int kMallocArenas = 4;

// Caps the number of heaps, unless MALLOC_ARENA_MAX in the environment already chose; call first
// thing in main, before other threads exist.
void limit_malloc_arenas();

}  // namespace mirrowdale::util
