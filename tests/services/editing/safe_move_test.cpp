// Moves that never overwrite: within one file system and across one (a tmpfs and the disk), with
// the content checked byte for byte and the source gone only once the copy is whole.

#include <unistd.h>

#include <fstream>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "services/editing/safe_move.hpp"
#include "services/media_fixtures.hpp"
#include "support/temp_dir.hpp"

namespace mirrowdale::services::editing {
namespace {

using fixtures::read_file;
using fixtures::write_file;
namespace fs = std::filesystem;

// The byte at index i mixes i * 131 with i >> 9, so a chunk written at the wrong offset is likely
// to show. The first term repeats after 256 bytes, the second changes it after 512: byte 0 is 0,
// byte 512 is 1.
std::string pattern(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131) ^ (i >> 9));
    return bytes;
}

TEST(SafeMove, NeverReplacesAnExistingTarget) {
    testing::TempDir dir{"mirrowdale-move"};
    write_file(dir.path() / "a", "source");
    write_file(dir.path() / "b", "someone else's");
    auto moved = move_without_overwrite(dir.path() / "a", dir.path() / "b");
    ASSERT_FALSE(moved);
    EXPECT_EQ(moved.error().failure, MoveFailure::TargetExists);
    EXPECT_EQ(read_file(dir.path() / "a"), "source");
    EXPECT_EQ(read_file(dir.path() / "b"), "someone else's");
}

TEST(SafeMove, AcrossFileSystemsEveryByteArrivesAndTheModeIsKept) {
    if (!fs::is_directory("/dev/shm")) GTEST_SKIP() << "no tmpfs here";
    testing::TempDir disk{"mirrowdale-move-disk"};
    // The process id keeps two runs at the same time out of each other's directory.
    auto shm = fs::path("/dev/shm") / fmt::format("mirrowdale-move-{}", ::getpid());
    fs::create_directories(shm);
    // 3 MiB + 17 is 3145745 bytes, an odd number, so a copy loop with an even buffer size ends on
    // a partial chunk.
    auto bytes = pattern(3 * 1024 * 1024 + 17);
    // The order matters: the second pair's source is the file the first move made. Content and
    // mode are set once, on the disk, and have to survive both directions.
    for (auto [from, to] :
         {std::pair{disk.path() / "big.bin", shm / "big.bin"}, std::pair{shm / "big.bin", disk.path() / "back.bin"}}) {
        if (from == disk.path() / "big.bin") {
            write_file(from, bytes);
            fs::permissions(from, fs::perms(0640));
        }
        ASSERT_TRUE(move_without_overwrite(from, to));
        EXPECT_FALSE(fs::exists(from));
        EXPECT_TRUE(read_file(to) == bytes);
        EXPECT_EQ(fs::status(to).permissions() & fs::perms::all, fs::perms(0640));
    }
    // Onto a taken name on the other file system: refused, both files whole.
    write_file(shm / "taken.bin", "keep");
    // back.bin is what the second move left on the disk.
    auto refused = move_without_overwrite(disk.path() / "back.bin", shm / "taken.bin");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().failure, MoveFailure::TargetExists);
    EXPECT_EQ(read_file(shm / "taken.bin"), "keep");
    EXPECT_TRUE(read_file(disk.path() / "back.bin") == bytes);
    // No TempDir owns this directory, so it is removed by hand.
    fs::remove_all(shm);
}

TEST(SafeMove, ExchangeSwapsTwoNames) {
    testing::TempDir dir{"mirrowdale-exchange"};
    write_file(dir.path() / "a", "A");
    write_file(dir.path() / "b", "B");
    ASSERT_TRUE(exchange_paths(dir.path() / "a", dir.path() / "b"));
    EXPECT_EQ(read_file(dir.path() / "a"), "B");
    EXPECT_EQ(read_file(dir.path() / "b"), "A");
    // An exchange needs both names to exist.
    EXPECT_FALSE(exchange_paths(dir.path() / "a", dir.path() / "missing"));
}

}  // namespace
}  // namespace mirrowdale::services::editing
