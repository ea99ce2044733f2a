/*
 * Checks the file digests against the xxhsum program. The tests rebuild the bytes a digest is
 * meant to cover, as the file size in eight bytes followed by selected blocks, have xxhsum hash
 * them and compare the result with fast_file_hash or sample_file_hash; full_file_hash is compared
 * with the digest of the content alone. Sizes sit on and next to the limits where the choice of
 * blocks changes, and paths that are no regular file must give an error.
 */
#include "services/import/content_hash.hpp"

#include <random>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "services/media_fixtures.hpp"

namespace mirrowdale::services {
namespace {

using mirrowdale::testing::TempDir;

// A fixed seed gives the same bytes on each run, so a failing size can be repeated.
std::string random_bytes(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(gen());
    return s;
}

// The size as eight bytes, lowest first: 65537 is 0x10001 and gives 01 00 01 00 00 00 00 00.
std::string size_prefix(std::uint64_t size) {
    std::string le(8, '\0');
    for (int i = 0; i < 8; ++i) le[i] = static_cast<char>(size >> (8 * i));
    return le;
}

// XXH64 of `bytes` computed by the xxhsum program, independent of our own use of the library.
std::string xxhsum_of(const TempDir& dir, const std::string& bytes) {
    auto p = dir / "expected.bin";
    fixtures::write_file(p, bytes);
    std::string out = fixtures::shell_output("xxhsum -H1 '" + p.string() + "'");
    // xxhsum prints the digest ahead of the file name; 64 bits are 16 hex digits.
    return out.substr(0, 16);
}

TEST(ContentHash, MatchesIndependentDigestAroundBlockEdges) {
    TempDir dir;
    constexpr std::size_t K = 1024;
    for (std::size_t size : {std::size_t{0}, std::size_t{1}, 64 * K - 1, 64 * K, 64 * K + 1, 128 * K,
                             128 * K + 1, 300 * K + 7}) {
        std::string content = random_bytes(size, static_cast<unsigned>(size));
        auto file = dir / "media.bin";
        fixtures::write_file(file, content);
        // Up to 128 KiB only the first 64 KiB count. Above that the last 64 KiB join: at 128 KiB +
        // 1 the second block starts at 64 KiB + 1 and leaves out one byte.
        std::string sampled = size_prefix(size) + content.substr(0, std::min(size, 64 * K));
        if (size > 128 * K) sampled += content.substr(size - 64 * K);
        auto got = fast_file_hash(file);
        ASSERT_TRUE(got.has_value()) << got.error();
        EXPECT_EQ(*got, xxhsum_of(dir, sampled)) << "size " << size;
        EXPECT_EQ(got->size(), 16u);

        // The whole-file digest has no size in front, so it differs in form from the fast one even
        // for small files.
        auto full = full_file_hash(file);
        ASSERT_TRUE(full.has_value());
        EXPECT_EQ(*full, xxhsum_of(dir, content)) << "size " << size;
    }
}

TEST(ContentHash, BytesOutsideTheBlocksDoNotCount) {
    TempDir dir;
    constexpr std::size_t K = 1024;
    // 128 KiB is hashed over its first 64 KiB only; one byte more brings the last block in.
    std::string a = random_bytes(128 * K, 1), b = a;
    // Offset 100 KiB lies past the first block.
    b[100 * K] ^= 1;
    fixtures::write_file(dir / "a", a);
    fixtures::write_file(dir / "b", b);
    EXPECT_EQ(fast_file_hash(dir / "a").value(), fast_file_hash(dir / "b").value());
    EXPECT_NE(full_file_hash(dir / "a").value(), full_file_hash(dir / "b").value());
    // With one more byte the last block runs from 64 KiB + 1 to the end and takes in the changed
    // byte at 100 KiB.
    a += 'x';
    b += 'x';
    fixtures::write_file(dir / "a", a);
    fixtures::write_file(dir / "b", b);
    EXPECT_NE(fast_file_hash(dir / "a").value(), fast_file_hash(dir / "b").value());
}

TEST(SampleHash, WholeFileUpTo48KiBThenThreeBlocks) {
    TempDir dir;
    constexpr std::size_t K = 1024;
    for (std::size_t size : {std::size_t{0}, 48 * K, 48 * K + 1, 1000 * K + 3}) {
        std::string content = random_bytes(size, 7);
        fixtures::write_file(dir / "s.bin", content);
        std::string sampled = size_prefix(size);
        if (size <= 48 * K) {
            sampled += content;
        } else {
            // For 48 KiB + 1 = 49153 bytes the blocks start at 0, 16384 and 32769, so just the
            // byte at 32768 is left out.
            sampled += content.substr(0, 16 * K) + content.substr(size / 2 - 8 * K, 16 * K) +
                       content.substr(size - 16 * K);
        }
        EXPECT_EQ(sample_file_hash(dir / "s.bin"), xxhsum_of(dir, sampled)) << "size " << size;
    }
}

TEST(ContentHash, EmptyFilesShareTheDigestOfEightZeroBytes) {
    TempDir dir;
    fixtures::write_file(dir / "e1", "");
    fixtures::write_file(dir / "e2", "");
    // An empty file adds nothing after its size, which is eight zero bytes.
    auto expected = xxhsum_of(dir, std::string(8, '\0'));
    EXPECT_EQ(fast_file_hash(dir / "e1").value(), expected);
    EXPECT_EQ(fast_file_hash(dir / "e2").value(), expected);
    EXPECT_EQ(sample_file_hash(dir / "e1"), expected);
}

TEST(ContentHash, FailuresAreErrorsNotHangs) {
    TempDir dir;
    EXPECT_FALSE(fast_file_hash(dir / "missing").has_value());
    EXPECT_NE(fast_file_hash(dir / "missing").error().find("No such file"), std::string::npos);
    EXPECT_FALSE(sample_file_hash(dir / "missing").has_value());
    EXPECT_FALSE(full_file_hash(dir.path()).has_value());
    // A named pipe with a media name must not block the importer.
    ASSERT_EQ(::mkfifo((dir / "pipe.png").c_str(), 0600), 0);
    // Opening a pipe for reading normally blocks until a writer comes, and none does here.
    EXPECT_FALSE(fast_file_hash(dir / "pipe.png").has_value());
    EXPECT_FALSE(full_file_hash(dir / "pipe.png").has_value());
}

TEST(HashText, SixteenLowerCaseDigitsZeroPadded) {
    EXPECT_EQ(hash_text(0), "0000000000000000");
    // Six significant digits get ten zeros in front.
    EXPECT_EQ(hash_text(0xABCDEFull), "0000000000abcdef");
    EXPECT_EQ(hash_text(~0ull), "ffffffffffffffff");
}

}  // namespace
}  // namespace mirrowdale::services
