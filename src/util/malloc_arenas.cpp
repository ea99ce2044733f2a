/*
 * Tunes the C library's heap and watches the process's resident size. A detached thread wakes at
 * each interval, compares that size with the mark left by the last trim, and trims on growth, on
 * slow drift or on request. Other threads reach it only through one atomic flag.
 */
#include "util/malloc_arenas.hpp"

#include <malloc.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace mirrowdale::util {

namespace {
// Relaxed order is enough because the flag publishes no other data.
std::atomic<bool> trim_requested{false};
}  // namespace

void request_heap_trim() { trim_requested.store(true, std::memory_order_relaxed); }

void limit_malloc_arenas() {
    if (!std::getenv("MALLOC_ARENA_MAX")) mallopt(M_ARENA_MAX, kMallocArenas);
    if (!std::getenv("MALLOC_MMAP_THRESHOLD_")) mallopt(M_MMAP_THRESHOLD, kMallocMmapThreshold);
    if (!std::getenv("MALLOC_TRIM_THRESHOLD_")) mallopt(M_TRIM_THRESHOLD, kMallocTrimThreshold);
}

std::size_t resident_bytes() {
    std::FILE* statm = std::fopen("/proc/self/statm", "r");
    if (!statm) return 0;
    unsigned long size = 0, resident = 0;
    const bool read = std::fscanf(statm, "%lu %lu", &size, &resident) == 2;
    std::fclose(statm);
    // The kernel reports pages, not bytes: 5,000 resident pages of 4,096 bytes give 20,480,000.
    return read ? resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)) : 0;
}

HeapTrimResult trim_heap_now() {
    HeapTrimResult result;
    result.before = resident_bytes();
    ::malloc_trim(0);
    result.after = resident_bytes();
    return result;
}

void start_heap_trimming(HeapTrimPolicy policy) {
    static std::once_flag started;
    std::call_once(started, [policy] {
        std::thread([policy] {
            // Named, so that what trimming costs can be read of the thread (/proc/PID/task).
            ::pthread_setname_np(::pthread_self(), "heap-trim");
            using Clock = std::chrono::steady_clock;
            const auto interval =
                std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(policy.interval_seconds));
            const auto quiet = std::chrono::duration<double>(policy.quiet_trim_seconds);
            std::size_t floor = resident_bytes();
            auto last = Clock::now();
            for (;;) {
                std::this_thread::sleep_for(interval);
                const std::size_t now = resident_bytes();
                // With a floor of 100 MiB and growth of 8 MiB, 108 MiB does not trim yet; one byte
                // more does.
                const bool grown = now > floor + policy.growth;
                const bool drifted = now > floor && Clock::now() - last >= quiet;
                // Reads and clears the flag in one step, so several requests between two looks
                // cost one trim, and one arriving during the trim is kept for the next look.
                const bool asked = trim_requested.exchange(false, std::memory_order_relaxed);
                if (!grown && !drifted && !asked) {
                    // What the process gave back by itself (a large block unmapped) lowers the
                    // mark the next growth is measured from.
                    if (now < floor) floor = now;
                    continue;
                }
                // Measured after the trim, so memory still in use does not count as growth again.
                floor = trim_heap_now().after;
                last = Clock::now();
            }
        }).detach();
    });
}

}  // namespace mirrowdale::util
