#include "util/malloc_arenas.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

namespace mirrowdale::util {
namespace {

// Memory freed between blocks that stay (where no heap can shrink from its top) goes back to the
// system when the heap is trimmed.
TEST(MallocArenas, TrimGivesBackFreeSpaceBetweenLiveBlocks) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer's allocator replaces the C library's";
#else
    constexpr std::size_t kBlock = 4096, kBlocks = 16384;  // 64 MiB in blocks below the mapping threshold
    std::vector<void*> blocks(kBlocks);
    for (auto& block : blocks) {
        block = std::malloc(kBlock);
        std::memset(block, 1, kBlock);  // resident
    }
    for (std::size_t i = 0; i < kBlocks; ++i)
        if (i % 64 != 63) {  // one block in 64 stays
            std::free(blocks[i]);
            blocks[i] = nullptr;
        }
    const auto trimmed = trim_heap_now();
    for (void* block : blocks) std::free(block);
    ASSERT_GT(trimmed.before, 0u);
    EXPECT_LT(trimmed.after + (32u << 20), trimmed.before) << trimmed.before << " -> " << trimmed.after;
#endif
}

}  // namespace
}  // namespace mirrowdale::util
