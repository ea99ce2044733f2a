// The data folder on a small file system of its own that fills up while pictures arrive in a
// watched folder, end to end through the stand-alone test server: no file is dropped while the
// disk is full, the directory's card lists each waiting file with the reason, a favourite either
// answers as stored or is not stored (and the card's count follows what is stored), and once space
// is freed every file comes in without a rescan. The data folder is a tmpfs (root only).

#include <gtest/gtest.h>

#include <sys/mount.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <vector>

#include <fmt/format.h>

#include "routes/directories/import_support.hpp"
#include "support/http_client.hpp"
#include "support/server_process.hpp"
#include "support/temp_dir.hpp"
#include "util/json.hpp"

namespace mirrowdale::routes::directories {
namespace {

namespace fs = std::filesystem;
using util::json;

struct SmallDisk {
    fs::path at;
    bool mounted = false;
    bool mount() { return mounted = ::mount("mirrowdale-data", at.c_str(), "tmpfs", 0, "size=24m") == 0; }
    ~SmallDisk() {
        if (mounted) ::umount2(at.c_str(), MNT_DETACH);
    }
};

// Writes `file` until the file system it lies on has no byte left.
void fill(const fs::path& file) {
    FILE* out = std::fopen(file.c_str(), "wb");
    ASSERT_NE(out, nullptr);
    std::setvbuf(out, nullptr, _IONBF, 0);
    std::vector<char> block(64 * 1024, 'x');
    for (std::size_t size = block.size(); size > 0; size /= 2)
        while (std::fwrite(block.data(), 1, size, out) == size) {}
    std::fclose(out);
}

json directory_card(std::uint16_t port) {
    auto listed = testing::http_get(port, "/api/directories");
    if (listed.status != 200) return json::object();
    auto all = json::parse(listed.body, nullptr, false);
    if (!all.is_object() || !all["directories"].is_array() || all["directories"].empty()) return json::object();
    return all["directories"][0];
}

TEST(FullDataFolder, ArrivalsWaitOnTheCardAndComeInOnceThereIsSpace) {
    testing::TempDir data("mirrowdale-fulldata"), media("mirrowdale-fullmedia");
    SmallDisk disk{data.path()};
    if (!disk.mount()) GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
    const fs::path watched = media / "inbox", made = media / "made";
    fs::create_directories(watched);
    fs::create_directories(made);
    ASSERT_TRUE(ffmpeg("-f lavfi -i testsrc=size=64x48:rate=1 -frames:v 1", watched / "first.png"));
    constexpr int kArrivals = 20;
    for (int i = 0; i < kArrivals; ++i)
        ASSERT_TRUE(ffmpeg(fmt::format("-f lavfi -i mandelbrot=size=64x48:rate=1 -frames:v 1 -vf hue=h={}", i * 17),
                           made / fmt::format("arrival{:02}.png", i)));

    const fs::path library_db = data / "library.db", directory_db = data / "directories" / "1.db";
    testing::ServerProcess server(data.path());
    const auto port = server.port();
    ASSERT_EQ(add_directory(port, watched).status, 200u);
    ASSERT_TRUE(eventually([&] { return query_int(directory_db, "SELECT COUNT(*) FROM images") == 1; }))
        << server.output();
    const auto first = query_int(directory_db, "SELECT id FROM images");
    ASSERT_TRUE(eventually([&] {
        return query_int(library_db, "SELECT COUNT(*) FROM task_queue WHERE status IN ('pending', 'processing')") == 0;
    })) << server.output();

    fill(data / "filler");
    for (int i = 0; i < kArrivals; ++i) {
        const auto name = fmt::format("arrival{:02}.png", i);
        fs::copy_file(made / name, media / name);
        fs::rename(media / name, watched / name);
    }
    ASSERT_TRUE(eventually([&] { return directory_card(port).value("waiting_count", 0) == kArrivals; }))
        << directory_card(port).dump() << server.output();
    auto card = directory_card(port);
    EXPECT_EQ(card["waiting_files"].size(), static_cast<std::size_t>(kArrivals)) << card;
    EXPECT_NE(card["waiting_files"][0]["reason"].get<std::string>().find("disk is full"), std::string::npos) << card;

    // A favourite on the full disk: the answer tells what is stored, and the card counts what is.
    auto favourite =
        testing::http_call(port, testing::make_call("PATCH", fmt::format("/api/images/{}/favorite", first),
                                                    {{"content-type", "application/json"}},
                                                    json{{"is_favorite", true}, {"directory_id", 1}}.dump()));
    const bool stored =
        query_int(directory_db, fmt::format("SELECT is_favorite FROM images WHERE id = {}", first)) == 1;
    EXPECT_EQ(favourite.status == 200, stored) << favourite.status << " " << favourite.body;
    EXPECT_EQ(directory_card(port).value("favorited_count", -1), stored ? 1 : 0) << directory_card(port);

    fs::remove(data / "filler");
    EXPECT_TRUE(eventually([&] { return query_int(directory_db, "SELECT COUNT(*) FROM images") == kArrivals + 1; }))
        << server.output();
    EXPECT_TRUE(eventually([&] { return directory_card(port).value("waiting_count", -1) == 0; }))
        << directory_card(port).dump();
    EXPECT_TRUE(eventually([&] { return directory_card(port).value("image_count", 0) == kArrivals + 1; }))
        << directory_card(port).dump();
}

}  // namespace
}  // namespace mirrowdale::routes::directories
