// The in-memory copies of generated files: a copy answers only under the status its bytes were
// read under, so a file renamed over, rewritten or removed is never answered from memory.

#include "routes/images/single/small_file_cache.hpp"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace mirrowdale::routes::images {
namespace {

struct Written {
    FileIdentity identity;
    std::shared_ptr<const std::string> bytes;
};

Written write_file(const std::filesystem::path& path, const std::string& content) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    return {FileIdentity::of(st), std::make_shared<const std::string>(content)};
}

// A clock well past the file's times, as for a thumbnail made long ago.
std::int64_t settled(const FileIdentity& identity) { return std::max(identity.ctime_sec, identity.mtime_sec) + 60; }

TEST(SmallFileCache, AnswersOnlyUnderTheIdentityItsBytesWereReadUnder) {
    testing::TempDir dir;
    SmallFileCache cache(1 << 20, 64 << 10);
    auto path = (dir / "a.webp").string();
    auto first = write_file(path, "first bytes");
    cache.keep(path, first.identity, first.bytes, settled(first.identity));
    auto hit = cache.find(path, first.identity);
    ASSERT_TRUE(hit);
    EXPECT_EQ(*hit, "first bytes");

    // Another file of the same size renamed over the name: a new inode, a new content.
    auto staged = (dir / "staged.webp").string();
    auto second = write_file(staged, "other bytes");
    ASSERT_EQ(std::rename(staged.c_str(), path.c_str()), 0);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_FALSE(cache.find(path, FileIdentity::of(st)));
    // The stale copy is gone, not merely passed over.
    EXPECT_FALSE(cache.find(path, first.identity));
}

TEST(SmallFileCache, AnyChangeOfTheStatusMisses) {
    testing::TempDir dir;
    auto path = (dir / "a.webp").string();
    auto file = write_file(path, "bytes");
    struct Case {
        const char* what;
        void (*change)(FileIdentity&);
    };
    const Case cases[] = {
        {"device", [](FileIdentity& i) { ++i.device; }},
        {"inode", [](FileIdentity& i) { ++i.inode; }},
        {"size", [](FileIdentity& i) { ++i.size; }},
        {"modification time", [](FileIdentity& i) { ++i.mtime_nsec; }},
        {"change time", [](FileIdentity& i) { ++i.ctime_nsec; }},
    };
    for (const auto& c : cases) {
        SmallFileCache cache(1 << 20, 64 << 10);
        cache.keep(path, file.identity, file.bytes, settled(file.identity));
        auto changed = file.identity;
        c.change(changed);
        EXPECT_FALSE(cache.find(path, changed)) << c.what;
    }
}

TEST(SmallFileCache, KeepsOnlySettledSmallFilesWithinItsBound) {
    testing::TempDir dir;
    auto path = (dir / "a.webp").string();
    auto file = write_file(path, std::string(1000, 'x'));
    {
        // Changed in the last seconds: a write in the same tick could leave the times unchanged.
        SmallFileCache cache(1 << 20, 64 << 10);
        cache.keep(path, file.identity, file.bytes, file.identity.ctime_sec + 1);
        EXPECT_FALSE(cache.find(path, file.identity));
    }
    {
        SmallFileCache cache(1 << 20, 999);  // larger than a file may be
        cache.keep(path, file.identity, file.bytes, settled(file.identity));
        EXPECT_FALSE(cache.find(path, file.identity));
    }
    {
        // Bytes that are not the whole file (it grew or shrank while read) are not kept.
        SmallFileCache cache(1 << 20, 64 << 10);
        cache.keep(path, file.identity, std::make_shared<const std::string>(999, 'x'), settled(file.identity));
        EXPECT_FALSE(cache.find(path, file.identity));
    }
    {
        // 16 shards of 2,000 bytes: two copies of 1,000 bytes in one shard push the older out.
        SmallFileCache cache(32'000, 64 << 10);
        std::vector<std::pair<std::string, FileIdentity>> kept;
        for (int i = 0; i < 200; ++i) {
            auto name = (dir / fmt::format("{}.webp", i)).string();
            auto f = write_file(name, std::string(1000, 'y'));
            cache.keep(name, f.identity, f.bytes, settled(f.identity));
            kept.emplace_back(name, f.identity);
        }
        int present = 0;
        for (const auto& [name, identity] : kept) present += cache.find(name, identity) ? 1 : 0;
        EXPECT_GT(present, 0);
        EXPECT_LE(present, 32);
        EXPECT_TRUE(cache.find(kept.back().first, kept.back().second));  // the newest stays
    }
}

}  // namespace
}  // namespace mirrowdale::routes::images
