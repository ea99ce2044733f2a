// Unpacking release packages: hostile archives made by each test are refused with one message,
// and well-formed ones land under their layer with their permission bits.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <thread>

#include "services/lada/extraction.hpp"
#include "services/lada/release_fixture.hpp"
#include "support/temp_dir.hpp"

namespace mirrowdale::services::lada {
namespace {

namespace fs = std::filesystem;
using namespace fixture;
using mirrowdale::testing::TempDir;

// Packs the entries into one archive and unpacks it as the only package, with a cancel flag that
// stays false. The default installed size of 1 << 20 is 1,048,576 bytes, far above the few bytes
// most callers write, so only tests that pass their own limits meet them. Two calls with the same
// dir share one staging folder.
std::expected<void, std::string> extract(const TempDir& dir, const std::vector<TarEntry>& entries,
                                         std::string target = "runtime", std::uint64_t installed = 1 << 20,
                                         std::uint64_t max_entries = kMaxPackageEntries) {
    const fs::path archive = dir / "package.tar.zst";
    write_tar_zst(archive, entries);
    std::atomic<bool> cancel{false};
    return extract_lada_package({{"p", archive, installed, std::move(target)}}, dir / "staging", cancel, max_entries);
}

TEST(LadaExtraction, HostileEntriesAreRefused) {
    const std::string bad = "LADA package contains links, special files, or duplicate entries";
    const std::string outside = "LADA package contains a path outside its runtime layer";
    struct Case {
        std::string name;
        std::vector<TarEntry> entries;
        std::string error;
    };
    // Duplicates are compared after tidying the path: "runtime/bin//x" counts as "runtime/bin/x".
    // In the oversize row either file fits alone, but 600 + 500 = 1100 passes the 1000 given
    // below, so the limit covers the sum over all files.
    const Case cases[] = {
        {"symlink", {{"runtime/link", TarEntry::Symlink, {}, "/etc/passwd"}}, bad},
        {"hardlink", {{"runtime/a", TarEntry::File, "x"}, {"runtime/b", TarEntry::Hardlink, {}, "runtime/a"}}, bad},
        {"fifo", {{"runtime/pipe", TarEntry::Fifo}}, bad},
        {"duplicate", {{"runtime/bin/x", TarEntry::File, "1"}, {"runtime/bin//x", TarEntry::File, "2"}}, bad},
        {"dot-dot", {{"runtime/../escape", TarEntry::File, "x"}}, outside},
        {"absolute", {{"/runtime/x", TarEntry::File, "x"}}, outside},
        {"leading dot", {{"./runtime/x", TarEntry::File, "x"}}, outside},
        {"other layer", {{"models/x", TarEntry::File, "x"}}, outside},
        {"oversize",
         {{"runtime/a", TarEntry::File, std::string(600, 'a')}, {"runtime/b", TarEntry::File, std::string(500, 'b')}},
         "LADA package exceeded its declared installed size"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        auto result = extract(dir, c.entries, "runtime", 1000);
        ASSERT_FALSE(result) << c.name;
        EXPECT_EQ(result.error(), c.error) << c.name;
        EXPECT_FALSE(fs::exists(dir / "escape")) << c.name;
        // The second file must not even be created once the running total would pass the limit;
        // the name test confines this check to the oversize row.
        EXPECT_FALSE(fs::exists(dir / "staging/runtime/b") && c.name == "oversize");
    }
}

TEST(LadaExtraction, AcceptedLayoutsAndModes) {
    TempDir dir;
    // A directory may be listed twice, unlike a file, and a "." component is dropped from the
    // path. The two files hold 5 + 5 = 10 bytes, so a total equal to the limit still passes.
    auto ok = extract(dir,
                      {{"runtime", TarEntry::Dir},
                       {"runtime", TarEntry::Dir},
                       {"runtime/./bin/tool", TarEntry::File, "12345", {}, 04755},
                       {"runtime/data", TarEntry::File, "12345"}},
                      "runtime", 10);  // exactly the declared size
    ASSERT_TRUE(ok) << ok.error();
    struct stat info {};
    ASSERT_EQ(::stat((dir / "staging/runtime/bin/tool").c_str(), &info), 0);
    // The mask 07777 keeps the setuid, setgid and sticky bits in view. The entry was packed as
    // 04755, so 0755 here shows that setuid was stripped; a mask of 0777 would hide a failure.
    EXPECT_EQ(info.st_mode & 07777, 0755);
    EXPECT_EQ(read_file(dir / "staging/runtime/data"), "12345");

    TempDir empty;
    // An archive without entries is a success and does not create its layer folder.
    EXPECT_TRUE(extract(empty, {}, "models"));
    EXPECT_FALSE(fs::exists(empty / "staging/models"));

    TempDir many;
    EXPECT_TRUE(
        extract(many, {{"runtime/a", TarEntry::File, "1"}, {"runtime/b", TarEntry::File, "2"}}, "runtime", 100, 2));
    // Two entries passed under a limit of two, so the limit is inclusive and the third is refused.
    // Staging still holds a and b from the call above, yet the count is what gets reported.
    auto too_many = extract(
        many,
        {{"runtime/a", TarEntry::File, "1"}, {"runtime/b", TarEntry::File, "2"}, {"runtime/c", TarEntry::File, "3"}},
        "runtime", 100, 2);
    EXPECT_EQ(too_many.error(), "LADA package contains too many entries");
}

TEST(LadaExtraction, CancelStopsWithinALargeFile) {
    TempDir dir;
    const fs::path archive = dir / "big.tar.zst";
    // 128 << 20 is 134,217,728 bytes, enough that writing is still going on when the flag is set.
    // The declared size of 1 << 30 below rules out a refusal for size.
    write_tar_zst(archive, {{"runtime/big", TarEntry::File, std::string(128 << 20, 'z')}});
    std::atomic<bool> cancel{false};
    // Waiting for the output file to appear makes the cancel land inside the entry, not before it.
    std::thread setter([&] {
        while (!fs::exists(dir / "staging/runtime/big")) std::this_thread::yield();
        cancel = true;
    });
    auto result = extract_lada_package({{"p", archive, 1ULL << 30, "runtime"}}, dir / "staging", cancel);
    // Join before any ASSERT: a fatal failure returns from the test, and destroying a joinable
    // thread ends the process.
    setter.join();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "LADA installation was cancelled");
    // The partial file stays in staging, so discarding that folder is left to the caller.
    // file_size throws if the file is missing, so this also proves that writing had begun.
    EXPECT_LT(fs::file_size(dir / "staging/runtime/big"), 128u << 20);
}

}  // namespace
}  // namespace mirrowdale::services::lada
