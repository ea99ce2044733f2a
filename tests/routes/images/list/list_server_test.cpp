// The image list on the real server over a generated library: many list and favourite clients at
// once all get whole answers, and a directory database that is damaged, or a stray file that is
// no database at all, is named in the answer at once while the other directories answer.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "db/registry.hpp"
#include "support/fixture_library.hpp"
#include "support/http_client.hpp"
#include "support/log_capture.hpp"
#include "support/running_server.hpp"
#include "support/temp_dir.hpp"

namespace mirrowdale::testing {
namespace {

using nlohmann::json;

// A generated library served as the server's primary library.
struct ServedLibrary {
    explicit ServedLibrary(const FixtureOptions& options, void (*damage)(const std::filesystem::path&) = nullptr,
                           db::PoolOptions pool_options = db::PoolOptions::library_db()) {
        auto made = make_fixture_library(folder.path(), options);
        if (!made) throw std::runtime_error(made.error());
        directory_ids = made->directory_ids;
        images_per_directory = made->images_per_directory;
        {
            auto dropped = std::move(made->library);  // closed before the files are touched
        }
        if (damage) damage(folder.path() / "directories");
        auto opened = db::open_library(folder.path(), "Generated", std::move(pool_options));
        if (!opened) throw std::runtime_error(opened.error());
        library = std::make_shared<db::Library>(std::move(*opened));
        server.state()->libraries = std::make_shared<db::LibraryRegistry>(library);
    }

    json get(const std::string& target, unsigned status = 200) {
        auto reply = http_get(server.port(), target);
        EXPECT_EQ(reply.status, status) << target << ": " << reply.body;
        return json::parse(reply.body, nullptr, false);
    }

    // The directory's favourites in its own database, and the count library.db keeps of them.
    std::pair<std::int64_t, std::int64_t> favourites(std::int64_t directory) {
        auto pool = library->directory_dbs.get(directory);
        auto c = pool->get();
        auto in_directory = c->get().query_int64("SELECT COUNT(*) FROM images WHERE is_favorite != 0");
        auto main = library->pool.get();
        auto counted = main->get().query_int64(
            fmt::format("SELECT COALESCE(favorited_count, 0) FROM watch_directories WHERE id = {}", directory));
        EXPECT_TRUE(in_directory && counted);
        return {in_directory.value_or(-1), counted.value_or(-1)};
    }

    TempDir folder{"mirrowdale-list"};
    std::vector<std::int64_t> directory_ids;
    std::vector<std::int64_t> images_per_directory;
    std::shared_ptr<db::Library> library;
    RunningServer server;
};

// Readers of every sort and writers of favourites at once, more of each than the pools hold
// connections (library.db's pool is kept small here so that they meet at once): a favourite
// needs a directory connection and library.db, a list library.db and the directories.  Every
// answer must be whole: a list page of its full size and the full total, naming no directory as
// missing, and every favourite toggled and counted.
TEST(ListServer, ManyListAndFavouriteClientsAllGetWholeAnswers) {
    FixtureOptions options;
    options.images = 3000;
    options.directories = 4;
    options.tags = 200;
    auto pool_options = db::PoolOptions::library_db();
    pool_options.max_size = 3;
    pool_options.connection_timeout = std::chrono::milliseconds(5000);
    ServedLibrary served(options, nullptr, pool_options);
    LogCapture log;
    const json first = served.get("/api/images?per_page=50");
    const std::int64_t total = first["total"].get<std::int64_t>();
    ASSERT_GT(total, 2500);

    // Favourites all go to one directory, whose small pool is then the contended one.
    const std::int64_t directory = served.directory_ids.front();
    {
        // The generated library keeps no favourite count: start it from the truth.
        auto main = served.library->pool.get();
        ASSERT_TRUE(main->get().exec(fmt::format("UPDATE watch_directories SET favorited_count = {} WHERE id = {}",
                                                 served.favourites(directory).first, directory)));
    }
    std::vector<std::int64_t> images;
    for (std::int64_t g = 0; g < options.images && images.size() < 40; ++g)
        if (fixture_directory_of(options.seed, g, options.directories) == 0) images.push_back(g + 1);

    const char* sorts[] = {"newest", "oldest", "filename_asc", "resolution_high", "filesize_largest", "random"};
    std::mutex mutex;
    std::vector<std::string> faults;
    auto fault = [&](std::string text) {
        std::lock_guard lock(mutex);
        faults.push_back(std::move(text));
    };
    std::vector<std::thread> clients;
    for (int reader = 0; reader < 40; ++reader) {
        clients.emplace_back([&, reader] {
            HttpConnection connection(served.server.port());
            for (int n = 0; n < 5; ++n) {
                const auto target = fmt::format("/api/images?per_page=50&page={}&sort={}", 1 + (reader + n) % 5,
                                                sorts[(reader + n) % std::size(sorts)]);
                auto reply = connection.send(make_call("GET", target));
                auto body = json::parse(reply.body, nullptr, false);
                if (reply.status != 200 || !body.is_object()) {
                    fault(fmt::format("{} answered {}: {}", target, reply.status, reply.body.substr(0, 200)));
                    continue;
                }
                if (body["total"] != total || body["images"].size() != 50 || body.contains("unavailable_directories"))
                    fault(fmt::format("{} answered a partial page: total {}, {} images", target, body["total"].dump(),
                                      body["images"].size()));
            }
        });
    }
    for (int writer = 0; writer < 20; ++writer) {
        clients.emplace_back([&, writer] {
            HttpConnection connection(served.server.port());
            for (int n = 0; n < 10; ++n) {
                const auto target =
                    fmt::format("/api/images/{}/favorite?directory_id={}&library_id={}",
                                images[(writer * 10 + n) % images.size()], directory, served.library->uuid);
                auto reply = connection.send(make_call("POST", target));
                if (reply.status != 200) fault(fmt::format("{} answered {}: {}", target, reply.status, reply.body));
            }
        });
    }
    for (auto& c : clients) c.join();
    for (const auto& f : faults) ADD_FAILURE() << f;
    EXPECT_EQ(log.tagged("[Images] Error querying directory").size(), 0u);

    // Every toggle counted: the directory's favourite count moved as its favourites did.
    const auto [favourites, counted] = served.favourites(directory);
    EXPECT_EQ(counted, favourites);
}

void damage_first_and_add_a_stray(const std::filesystem::path& directories) {
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(directories))
        if (entry.path().extension() == ".db") files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    std::string noise(64 * 1024, '\0');
    std::uint32_t x = 12345;
    for (auto& c : noise) c = static_cast<char>((x = x * 1103515245u + 12345u) >> 24);
    std::ofstream(files.front(), std::ios::binary | std::ios::trunc) << noise;
    for (const char* side : {"-wal", "-shm"}) std::filesystem::remove(files.front().string() + side);
    std::ofstream(directories / "9.db") << "not a database\n";
}

// One directory database overwritten with random bytes before start, and a stray text file named
// like a directory database: the list, a single directory and the statistics answer for the
// others at once, naming both as damaged; the damaged files are set aside, not deleted.
TEST(ListServer, ADamagedDirectoryDatabaseIsNamedAndTheOthersAnswer) {
    FixtureOptions options;
    options.images = 600;
    options.directories = 3;
    options.tags = 50;
    LogCapture log;
    ServedLibrary served(options, damage_first_and_add_a_stray);
    const std::int64_t damaged = served.directory_ids.front();
    std::int64_t others = 0;
    for (std::size_t i = 1; i < served.directory_ids.size(); ++i) {
        auto one = served.get(fmt::format("/api/images?directory_id={}", served.directory_ids[i]));
        others += one["total"].get<std::int64_t>();
    }
    ASSERT_GT(others, 0);

    for (const char* sort : {"newest", "random"}) {
        auto page = served.get(fmt::format("/api/images?per_page=100&sort={}", sort));
        EXPECT_EQ(page["total"], others) << sort;
        EXPECT_EQ(page["images"].size(), 100u) << sort;
        for (const auto& item : page["images"]) EXPECT_NE(item["directory_id"], damaged);
        const json expected = json::array({
            {{"directory_id", damaged}, {"library_id", served.library->uuid}, {"status", "damaged"}},
            {{"directory_id", 9}, {"library_id", served.library->uuid}, {"status", "damaged"}},
        });
        EXPECT_EQ(page["unavailable_directories"], expected) << sort;
    }
    auto single = served.get(fmt::format("/api/images?directory_id={}", damaged));
    EXPECT_EQ(single["total"], 0);
    EXPECT_EQ(single["unavailable_directories"][0]["status"], "damaged");

    auto stats = served.get("/api/library/stats");
    EXPECT_EQ(stats["total_images"], others);  // the same images the list shows, without missing and discarded ones

    std::vector<std::string> aside;
    for (const auto& entry : std::filesystem::directory_iterator(served.folder.path() / "directories"))
        if (entry.path().filename().string().find(".damaged-") != std::string::npos)
            aside.push_back(entry.path().filename().string());
    std::sort(aside.begin(), aside.end());
    ASSERT_EQ(aside.size(), 2u);
    EXPECT_TRUE(aside[0].starts_with(fmt::format("{}.db.damaged-", damaged))) << aside[0];
    EXPECT_TRUE(aside[1].starts_with("9.db.damaged-")) << aside[1];
    EXPECT_EQ(log.tagged("[DbResilience]").size(), 2u);
}

}  // namespace
}  // namespace mirrowdale::testing
