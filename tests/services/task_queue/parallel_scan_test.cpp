// A scan that reads files on several threads while one thread records them: it records exactly
// what a scan reading one file after the other records, and tells apart what it did not import
// just as an import of one file does.

#include <gtest/gtest.h>

#include <dirent.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <thread>

#include "db/library.hpp"
#include "services/import/importer.hpp"
#include "services/import/scan_refusals.hpp"
#include "services/media/media_files.hpp"
#include "services/task_queue/queue_fixture.hpp"
#include "services/task_queue/read_ahead.hpp"
#include "services/task_queue/scan_imports.hpp"
#include "services/task_queue/scan_task.hpp"
#include "support/files.hpp"
#include "support/log_capture.hpp"

namespace mirrowdale::services::task_queue::testing {
namespace {

namespace fs = std::filesystem;
using mirrowdale::testing::write_file;
using mirrowdale::testing::write_media;

constexpr std::size_t kReaders = 4;

bool draw_png(const fs::path& out, const std::string& size) {
    fs::create_directories(out.parent_path());
    const std::string cmd = "ffmpeg -nostdin -v error -y -f lavfi -i 'testsrc=size=" + size + "' -frames:v 1 '" +
                            out.string() + "' </dev/null";
    return std::system(cmd.c_str()) == 0;
}

struct ParallelScanTest : QueueFixture {
    std::int64_t add_directory(const fs::path& path) {
        fs::create_directories(path);
        auto s = sql().prepare("INSERT INTO watch_directories (path, name) VALUES (?1, 'media')").value();
        s.bind(1, path.string()).value();
        s.run().value();
        return sql().last_insert_rowid();
    }

    db::PooledConnection directory(std::int64_t id) {
        return db::get_directory_db(context.primary().directory_dbs, id).value().get().value();
    }

    ScanCounts scan(const fs::path& root, std::int64_t id, std::size_t readers) {
        const ScanRequest request{.directory_path = root.string(),
                                  .directory_id = id,
                                  .recursive = true,
                                  .clean_deleted = false,
                                  .fast_import = true,
                                  .readers = readers};
        auto counts = scan_directory_task(context, context.primary(), request);
        EXPECT_TRUE(counts.has_value()) << counts.error().to_string();
        return counts.value_or(ScanCounts{});
    }

    // Every row a scan writes, with paths relative to the scanned folder; the birth time, which
    // differs between two copies of a file, is left out.
    std::vector<std::string> rows(std::int64_t id, const fs::path& root) {
        auto connection = directory(id);
        std::vector<std::string> out;
        auto relative = [&](std::string path) { return fs::path(path).lexically_relative(root).string(); };
        auto images = connection
                          ->prepare(
                              "SELECT id, filename, original_filename, file_hash, perceptual_hash, width, "
                              "height, file_size, duration, import_source, created_at, file_modified_at "
                              "FROM images ORDER BY id")
                          .value();
        while (images.step().value()) {
            std::string row = "image";
            for (int c = 0; c < 12; ++c) {
                const std::string value = images.column_is_null(c) ? "NULL" : images.column_string(c);
                row += " | " + (c == 9 ? relative(value) : value);
            }
            out.push_back(row);
        }
        auto files = connection
                         ->prepare(
                             "SELECT id, image_id, original_path, file_extension, file_exists, file_status "
                             "FROM image_files ORDER BY id")
                         .value();
        while (files.step().value())
            out.push_back(fmt::format("file | {} | {} | {} | {} | {} | {}", files.column_int64(0),
                                      files.column_int64(1), relative(files.column_string(2)), files.column_string(3),
                                      files.column_int64(4), files.column_string(5)));
        return out;
    }

    // Runs `work` with the library's events taken as they are sent (the channel keeps only the
    // last ones for a listener that waits), each without the directory it names.
    template <class Work>
    auto listening(std::vector<std::string>& sent, const Work& work) {
        std::atomic<bool> done{false};
        std::jthread listener([&] {
            for (bool last = false; !last;) {
                last = done.load();
                for (auto& event : take_events())
                    sent.push_back(fmt::format("{} {} {}", event.type, event.data.value("image_id", std::int64_t{0}),
                                               event.data.value("filename", std::string())));
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
        auto result = work();
        done = true;
        return result;
    }

    // Imports the media files of a tree one after the other, in the order a scan walks them
    // (depth first, in listing order, leaving dumpsters out), as a scan did before it read ahead.
    ScanCounts import_one_by_one(const fs::path& root, std::int64_t id) {
        ImportContext import_context{*context.events, media_tools(), *context.clock, &context.primary()};
        ScanCounts counts;
        auto walk = [&](const fs::path& folder, auto& self) -> void {
            DIR* dir = ::opendir(folder.c_str());
            ASSERT_NE(dir, nullptr) << folder;
            std::vector<fs::path> entries;
            while (const dirent* entry = ::readdir(dir))
                if (std::string_view name = entry->d_name; name != "." && name != "..")
                    entries.push_back(folder / name);
            ::closedir(dir);
            for (const auto& entry : entries) {
                if (fs::is_directory(entry)) {
                    if (entry.filename() != "dumpster") self(entry, self);
                    continue;
                }
                if (!is_supported_media_file(entry)) continue;
                ++counts.found;
                auto answer = import_file(import_context, context.primary(), entry.string(), id, true);
                if (!answer || answer->status == ImportStatus::Error)
                    ++counts.errors;
                else if (answer->status == ImportStatus::Imported)
                    ++counts.imported;
                else
                    ++counts.duplicates;
            }
        };
        walk(root, walk);
        return counts;
    }

    util::json refusals(std::int64_t id, const fs::path& root) {
        auto record = scan_refusals_json(context.primary().root, id);
        for (auto& file : record["files"])
            file["path"] = fs::path(file["path"].get<std::string>()).lexically_relative(root).string();
        return record;
    }
};

// Identical files read at the same moment on different threads are still one image: the one
// writer finds the first file's image when it comes to the second, compares the two files whole
// and adds the second as a further file of that image.
TEST_F(ParallelScanTest, IdenticalFilesReadTogetherAreOneImageWithTwoFiles) {
    const fs::path media = tmp / "media";
    const auto id = add_directory(media);
    constexpr int kPairs = 40;
    for (int i = 0; i < kPairs; ++i) {
        const std::string bytes = fmt::format("picture {}", i);
        write_media(media / "first" / fmt::format("p{:02}.jpg", i), bytes);
        // Half of the copies sit in the same folder, right beside the original.
        write_media(media / (i % 2 ? "first" : "second") / fmt::format("copy{:02}.jpg", i), bytes);
        write_media(media / "second" / fmt::format("own{:02}.jpg", i), fmt::format("only one {}", i));
    }

    const auto counts = scan(media, id, kReaders);
    EXPECT_EQ(counts.found, 3u * kPairs);
    EXPECT_EQ(counts.imported, 2u * kPairs);
    EXPECT_EQ(counts.duplicates, 1u * kPairs);
    EXPECT_EQ(counts.errors, 0u);

    auto connection = directory(id);
    EXPECT_EQ(connection->query_int64("SELECT COUNT(*) FROM images").value(), 2 * kPairs);
    EXPECT_EQ(connection->query_int64("SELECT COUNT(DISTINCT file_hash) FROM images").value(), 2 * kPairs);
    EXPECT_EQ(connection->query_int64("SELECT COUNT(*) FROM image_files").value(), 3 * kPairs);
    for (int i = 0; i < kPairs; ++i) {
        const auto original = (media / "first" / fmt::format("p{:02}.jpg", i)).string();
        const auto copy = (media / (i % 2 ? "first" : "second") / fmt::format("copy{:02}.jpg", i)).string();
        auto same = connection
                        ->prepare(
                            "SELECT COUNT(DISTINCT image_id), COUNT(*) FROM image_files "
                            "WHERE original_path IN (?1, ?2)")
                        .value();
        same.bind(1, original).value();
        same.bind(2, copy).value();
        ASSERT_TRUE(same.step().value());
        EXPECT_EQ(same.column_int64(0), 1) << original << " and " << copy << " are two images";
        EXPECT_EQ(same.column_int64(1), 2);
    }
    int added = 0;
    for (const auto& event : take_events()) added += event.type == "image_added";
    EXPECT_EQ(added, 2 * kPairs);
}

// Three copies of one tree: one imported file by file in the order of the walk, as scans did
// before they read ahead; one scanned with no thread reading ahead; one with several. The same
// rows (ids, hashes, sizes), the same events in the same order and the same totals; the two scans
// keep the same record of what was refused and why. The tree holds more files than one
// transaction of the scan records, so the reads of the second batch run while the first is written.
TEST_F(ParallelScanTest, AParallelScanRecordsWhatImportsOneByOneRecord) {
    mirrowdale::testing::LogCapture log;
    const fs::path roots[] = {tmp / "file-by-file", tmp / "no-reader", tmp / "readers"};
    std::int64_t ids[3];
    for (int k = 0; k < 3; ++k) ids[k] = add_directory(roots[k]);
    const int many = static_cast<int>(ScanImports::kBatch) + 100;
    const auto stamp = fs::file_time_type::clock::now() - std::chrono::hours(24);
    for (const auto& root : roots) {
        for (int i = 0; i < many; ++i)
            write_media(root / "many" / fmt::format("f{:04}.jpg", i), fmt::format("n {}", i));
        for (int i = 0; i < 10; ++i) write_media(root / "many" / fmt::format("copy{}.jpg", i), fmt::format("n {}", i));
        ASSERT_TRUE(draw_png(root / "sub" / "deeper" / "real.png", "64x48"));
        ASSERT_TRUE(draw_png(root / "sub" / "real2.png", "32x32"));
        fs::copy_file(root / "sub" / "deeper" / "real.png", root / "sub" / "same-as-real.png");
        write_file(root / "sub" / "empty.jpg", "");
        write_file(root / "sub" / "notes.jpg", "text under a picture's name");
        write_media(root / "sub" / "photo.heic", "not read by the library");
        write_media(root / "sub" / "a.b.png", "two dots");
        write_file(root / "notes.txt", "passed over without a word");
        write_media(root / "dumpster" / "discarded.png", "left alone");
        fs::create_symlink("../many/f0001.jpg", root / "sub" / "link.jpg");
        for (const auto& entry : fs::recursive_directory_iterator(root))
            if (entry.is_regular_file() && !entry.is_symlink()) fs::last_write_time(entry.path(), stamp);
    }

    std::vector<std::string> events[3];
    ScanCounts counts[3];
    counts[0] = listening(events[0], [&] { return import_one_by_one(roots[0], ids[0]); });
    counts[1] = listening(events[1], [&] { return scan(roots[1], ids[1], 0); });
    counts[2] = listening(events[2], [&] { return scan(roots[2], ids[2], kReaders); });

    EXPECT_EQ(counts[0].found, static_cast<std::uint64_t>(many) + 10 + 6);
    EXPECT_EQ(counts[0].imported, static_cast<std::uint64_t>(many) + 2);
    EXPECT_EQ(counts[0].duplicates, 12u);
    EXPECT_EQ(counts[0].errors, 2u);
    EXPECT_EQ(events[0].size(), static_cast<std::size_t>(many) + 2);
    const auto expected_rows = rows(ids[0], roots[0]);
    for (int k = 1; k < 3; ++k) {
        SCOPED_TRACE(roots[k].filename().string());
        EXPECT_EQ(counts[k].found, counts[0].found);
        EXPECT_EQ(counts[k].imported, counts[0].imported);
        EXPECT_EQ(counts[k].duplicates, counts[0].duplicates);
        EXPECT_EQ(counts[k].errors, counts[0].errors);
        EXPECT_EQ(events[k], events[0]);
        const auto scanned_rows = rows(ids[k], roots[k]);
        ASSERT_EQ(scanned_rows.size(), expected_rows.size());
        for (std::size_t i = 0; i < scanned_rows.size(); ++i) EXPECT_EQ(scanned_rows[i], expected_rows[i]);
    }
    EXPECT_EQ(directory(ids[2])
                  ->query_int64("SELECT COUNT(*) FROM images WHERE width = 64 AND height = 48 AND "
                                "id = (SELECT image_id FROM image_files WHERE original_path LIKE '%same-as-real.png')")
                  .value(),
              1);

    const util::json refused = refusals(ids[2], roots[2]);
    EXPECT_EQ(refused, refusals(ids[1], roots[1]));
    std::map<std::string, std::string> reasons;
    for (const auto& file : refused["files"]) reasons[file["path"]] = file["reason"];
    EXPECT_EQ(refused["count"], 4);
    EXPECT_EQ(reasons, (std::map<std::string, std::string>{
                           {"sub/empty.jpg", "The file is empty"},
                           {"sub/notes.jpg",
                            "The content is not a picture or video the library can read (a damaged file, or another "
                            "format under this name)"},
                           {"sub/photo.heic", "heic files are not a format the library imports"},
                           {"sub/a.b.png", "Names with more than one dot are left out of scans"},
                       }));
    EXPECT_EQ(log.count("[TaskQueue] Scan complete (fast)"), 2u);
}

// What cannot be read is answered as an import of that one file answers it, in its place among
// the others: a file gone before it is read, a folder under a file's name, an empty file, a file
// that ends before the size it gives (a short read), and the copies and files around them.
TEST_F(ParallelScanTest, FilesThatCannotBeReadAnswerAsTheirOwnImportDoes) {
    const fs::path alone_root = tmp / "alone";
    const fs::path ahead_root = tmp / "ahead";
    const auto alone_id = add_directory(alone_root);
    const auto ahead_id = add_directory(ahead_root);
    // A file of the kernel's that says it holds 4096 bytes and gives fewer.
    const fs::path short_read = "/sys/kernel/mm/transparent_hugepage/enabled";
    const bool has_short_read = fs::is_regular_file(short_read) && fs::file_size(short_read) == 4096;
    std::vector<std::string> names = {"a.jpg", "gone.jpg",      "folder.jpg", "empty.jpg",
                                      "b.jpg", "copy-of-a.jpg", "c.png"};
    for (const auto& root : {alone_root, ahead_root}) {
        write_media(root / "a.jpg", "aaa");
        fs::create_directories(root / "folder.jpg");
        write_file(root / "empty.jpg", "");
        write_media(root / "b.jpg", "bbb");
        write_media(root / "copy-of-a.jpg", "aaa");
        write_media(root / "c.png", "ccc");
    }
    auto path_of = [&](const fs::path& root, const std::string& name) { return (root / name).string(); };
    // The two directories' answers differ in the directory they name, and in nothing else.
    auto text = [](const ScanImports::Answer& answer) {
        if (!answer) return "error: " + answer.error();
        auto json = import_outcome_json(*answer);
        json.erase("directory_id");
        return json.dump();
    };

    std::vector<std::string> alone;
    ImportContext import_context{*context.events, media_tools(), *context.clock, &context.primary()};
    for (const auto& name : names) {
        alone.push_back(
            text(import_file(import_context, context.primary(), path_of(alone_root, name), alone_id, true)));
    }
    if (has_short_read) {
        alone.push_back(text(import_file(import_context, context.primary(), short_read.string(), alone_id, true)));
    }

    std::vector<std::string> ahead;
    {
        ReadAhead readers(kReaders);
        ScanImports imports(
            import_context, context.primary(), ahead_id, true, readers,
            [&](const std::string&, const ScanImports::Answer& answer) { ahead.push_back(text(answer)); });
        for (const auto& name : names) imports.add(FileReading(path_of(ahead_root, name)));
        if (has_short_read) imports.add(FileReading(short_read.string()));
        imports.finish();
    }
    EXPECT_EQ(ahead, alone);
    ASSERT_GE(alone.size(), 7u);
    EXPECT_NE(alone[1].find(import_messages::kFileNotFound), std::string::npos) << alone[1];
    EXPECT_NE(alone[2].find(import_messages::kNotAFile), std::string::npos) << alone[2];
    EXPECT_NE(alone[3].find(import_messages::kNotMedia), std::string::npos) << alone[3];
    EXPECT_NE(alone[5].find(import_messages::kDuplicateAdded), std::string::npos) << alone[5];
    if (has_short_read) {
        EXPECT_EQ(alone[7], "error: Hash error: failed to fill whole buffer");
    }
}

}  // namespace
}  // namespace mirrowdale::services::task_queue::testing
