#pragma once
// How the C library's allocator keeps memory, set once for the whole process.
//
// It gives each thread that finds the others' heaps busy a heap of its own, up to eight per core,
// and each keeps the memory freed into it.  A server whose requests fan out over many threads then
// holds far more than it uses (measured: about a third of the peak resident size when sixteen list
// requests run at once over a hundred directories).  A few heaps shared by all threads serve the
// same load at the same speed.
//
// It also moves its threshold for mapping a block on its own up to the size of the largest such
// block freed so far (up to 32 MiB), and from then on carves blocks of that size out of the heaps,
// where they stay resident after they are freed.  A fixed threshold keeps every large block (a
// deep list page's rows, a decoded picture) mapped on its own and given back when it is freed.
//
// Freed small blocks stay in the heaps, between live ones, where the heaps cannot shrink from
// their top: `start_heap_trimming` hands the pages of such free space back to the system once the
// process has grown.

#include <cstddef>

namespace mirrowdale::util {

inline constexpr int kMallocArenas = 4;
inline constexpr int kMallocMmapThreshold = 1 << 20;
// The free space the top of a heap may keep before it is given back (the default is 128 KiB,
// which would give back and take again with every burst of requests).
inline constexpr int kMallocTrimThreshold = 8 << 20;

// Caps the number of heaps, unless MALLOC_ARENA_MAX in the environment already chose, and fixes
// the mapping and trimming thresholds unless MALLOC_MMAP_THRESHOLD_ / MALLOC_TRIM_THRESHOLD_ did;
// call first thing in main, before other threads exist.
void limit_malloc_arenas();

// The policy of the heap trimmer: every `interval` it reads the resident size, and gives the
// heaps' free pages back once the size has grown by `growth` since the last time it did, or by
// anything at all after `quiet_trim` (a slow drift, or memory freed after a burst).
struct HeapTrimPolicy {
    double interval_seconds = 5;
    std::size_t growth = 8u << 20;
    double quiet_trim_seconds = 60;
};

// Starts the trimmer on a thread of its own, once per process (later calls do nothing); it runs
// until the process ends.
void start_heap_trimming(HeapTrimPolicy policy = {});

// Asks the trimmer to give the heaps' free pages back at its next look (within its interval), for
// code that has just freed a lot at once while the process may be going quiet: pooled connections
// closing or dropping their caches. Cheap, callable from any thread; does nothing before the
// trimmer starts.
void request_heap_trim();

// Gives the free pages of every heap back now; the resident bytes before and after.
struct HeapTrimResult {
    std::size_t before = 0, after = 0;
};
HeapTrimResult trim_heap_now();
// This process's resident bytes, as /proc/self/statm tells them (0 when it cannot be read).
std::size_t resident_bytes();

}  // namespace mirrowdale::util
