/*
 * Fills a library folder with generated rows: tags and directories go into the shared database in
 * one transaction, then worker threads write one database per directory. Image indices are dealt
 * out to directories before the workers start, and each worker claims its next directory from an
 * atomic counter, so no two threads fill the same one. An image's values come from a stream of
 * draws started from the seed and its index, so neither thread count nor scheduling changes them.
 * The order of the draws is therefore part of the data: adding, removing or moving one changes the
 * values drawn after it.
 */
#include "support/fixture_library.hpp"

#include <time.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "db/transaction.hpp"

namespace mirrowdale::testing {
namespace {

// Scrambles 64 bits so that neighbours such as g and g + 1 give unrelated-looking results.
// Unsigned arithmetic wraps, which the multiplications rely on. Each step can be undone, so
// different inputs give different outputs. Changing a constant changes all generated data.
std::uint64_t mix(std::uint64_t x) {
    x += 0x9E3779B97F4A7C15ULL;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
    return x ^ (x >> 31);
}

// A small deterministic stream of draws for one image.
class Draws {
public:
    // The index is mixed before it meets the seed. With a plain seed ^ (g + 1), seed 1 with image
    // 1 and seed 2 with image 0 would both start from 3 and draw the same values.
    Draws(std::uint64_t seed, std::int64_t g) : state_(mix(seed ^ mix(static_cast<std::uint64_t>(g) + 1))) {}
    std::uint64_t next() { return state_ = mix(state_); }
    // Uniform in [0, n).
    std::uint64_t below(std::uint64_t n) { return next() % n; }
    // True with probability percent / 100 (fractions of a percent through per-mille).
    bool permille(int p) { return below(1000) < static_cast<std::uint64_t>(p); }
    // Keeps the top 53 bits, as many as a double holds exactly, and divides by 2^53, so the result
    // is at least 0 and stays below 1.
    double unit() { return static_cast<double>(next() >> 11) / static_cast<double>(1ULL << 53); }

private:
    std::uint64_t state_;
};

constexpr std::array<const char*, 8> kImageExtensions = {"jpg", "png", "jpeg", "webp", "gif", "bmp", "tif", "tiff"};
// Matched by position with kImageExtensions, so both lists must change together. The weights add
// up to 100 here and so read as percentages, but weighted() takes whatever total it finds.
constexpr std::array<int, 8> kImageExtensionWeights = {40, 30, 8, 8, 4, 4, 3, 3};
constexpr std::array<const char*, 5> kVideoExtensions = {"mp4", "webm", "mov", "mkv", "avi"};
constexpr std::array<std::pair<int, int>, 9> kSizes = {{{1920, 1080}, {1080, 1920}, {1280, 720}, {720, 1280},
                                                         {4000, 3000}, {1024, 1024}, {1920, 700}, {512, 768},
                                                         {3840, 2160}}};
constexpr std::array<const char*, 5> kRatings = {"pg", "pg13", "r", "x", "xxx"};
constexpr std::array<int, 5> kRatingWeights = {50, 20, 15, 10, 5};
constexpr std::array<const char*, 6> kNameStems = {"IMG_", "photo ", "Screenshot_", "vacation-", "DSC", "clip_"};
constexpr std::array<const char*, 4> kWideStems = {"Été ", "ÉTÉ ", "straße_", "Ωmega "};
constexpr std::array<const char*, 5> kCategories = {"general", "character", "copyright", "artist", "meta"};
constexpr std::int64_t kFoldersPerDirectory = 40;

// Picks an index with one draw, by walking down the weights. With the rating weights and a pick of
// 73, 50 leaves 23, 20 leaves 3, and 3 is below 15, so the result is index 2, "r". The pick is
// below the total, so the loop finds an index whenever the total is positive.
template <std::size_t N>
int weighted(Draws& d, const std::array<int, N>& weights) {
    int total = 0;
    for (int w : weights) total += w;
    int pick = static_cast<int>(d.below(static_cast<std::uint64_t>(total)));
    for (std::size_t i = 0; i < N; ++i) {
        if (pick < weights[i]) return static_cast<int>(i);
        pick -= weights[i];
    }
    return 0;
}

// Formats in UTC, so the text does not depend on the machine's time zone. gmtime_r fills a struct
// of the caller's, which matters because several workers format times at once.
std::string format_time(std::int64_t seconds, bool rfc3339) {
    time_t t = static_cast<time_t>(seconds);
    struct tm tm {};
    gmtime_r(&t, &tm);
    if (rfc3339)
        return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}+00:00", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                           tm.tm_hour, tm.tm_min, tm.tm_sec);
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                       tm.tm_min, tm.tm_sec);
}

constexpr std::int64_t kEpochStart = 1514764800;  // 2018-01-01
constexpr std::int64_t kEpochSpan = 267'000'000;  // to the middle of 2026

// The three inserts belong to one connection and are reused for all images of a directory, so the
// SQL is parsed once per directory.
struct Statements {
    db::Statement image, file, tag;
};

// The ?n numbers here are the indices write_image binds by, so a new column needs its bind under
// the same number there.
db::Result<Statements> prepare(db::Connection& c) {
    Statements s;
    auto image = c.prepare(
        "INSERT INTO images (id, filename, original_filename, file_hash, width, height, file_size, duration, rating, "
        "prompt, negative_prompt, model_name, sampler, seed, steps, cfg_scale, num_faces, min_detected_age, "
        "max_detected_age, is_favorite, import_source, created_at, file_modified_at) VALUES "
        "(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19, ?20, ?21, ?22, ?23)");
    if (!image) return std::unexpected(image.error());
    auto file = c.prepare(
        "INSERT INTO image_files (image_id, original_path, file_extension, file_status, curation_discarded_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5)");
    if (!file) return std::unexpected(file.error());
    auto tag = c.prepare("INSERT INTO image_tags (image_id, tag_id, confidence, is_manual) VALUES (?1, ?2, ?3, 0)");
    if (!tag) return std::unexpected(tag.error());
    s.image = std::move(*image);
    s.file = std::move(*file);
    s.tag = std::move(*tag);
    return s;
}

// The value is worked out before the call even when it ends up as NULL. A draw written as an
// argument, such as the seed or the steps, thus happens for images without a prompt too, and the
// later draws keep their places.
template <class V>
void bind_optional(db::Statement& s, int index, bool present, V value) {
    if (present)
        (void)s.bind(index, value);
    else
        (void)s.bind_null(index);
}

// Writes one image row, its file rows and its tag links, in that order. The first failing insert
// ends the image and is returned; the caller then leaves its transaction uncommitted.
db::Result<void> write_image(Statements& s, const FixtureOptions& o, std::int64_t g) {
    Draws d(o.seed, g);
    const std::int64_t id = g + 1;
    const bool video = d.permille(50);
    // Both branches use up exactly one draw.
    const char* ext = video ? kVideoExtensions[d.below(kVideoExtensions.size())]
                            : kImageExtensions[static_cast<std::size_t>(weighted(d, kImageExtensionWeights))];
    // The first 16 digits mix the seed with g, and mix is one-to-one, so two images of one fixture
    // cannot share a hash or a stored file name.
    const std::string hash = fmt::format("{:016x}{:016x}", mix(o.seed * 31 + static_cast<std::uint64_t>(g)), d.next());
    // With ascii_names the && skips this draw, and the || in has_name skips another. The same seed
    // therefore gives other values to the later fields in the two modes, so comparisons need the
    // same setting on both sides.
    const bool wide = !o.ascii_names && d.permille(30);
    const char* stem = wide ? kWideStems[d.below(kWideStems.size())] : kNameStems[d.below(kNameStems.size())];
    std::string original = fmt::format("{}{:05}.{}", stem, d.below(100000), ext);
    // Upper-cases ASCII letters alone, leaving the bytes of accented names intact. The extension
    // changes too, so an original name may end in .JPG while the stored name ends in .jpg.
    if (d.permille(300)) std::transform(original.begin(), original.end(), original.begin(), [](char c) {
        return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
    });
    const bool has_name = o.ascii_names || !d.permille(10);
    // One draw covers width and height, so they are NULL together or set together.
    const bool has_size = !d.permille(20);
    const auto [w, h] = kSizes[d.below(kSizes.size())];
    const bool has_file_size = !d.permille(10);
    const std::int64_t file_size = 10'000 + static_cast<std::int64_t>(d.below(20'000'000));
    // Some videos get a duration of 0.0 instead of NULL, a case apart from still images, whose
    // duration is NULL.
    const bool zero_duration = video && d.permille(20);
    const double duration = zero_duration ? 0.0 : 1.0 + static_cast<double>(d.below(600'000)) / 1000.0;
    const char* rating = kRatings[static_cast<std::size_t>(weighted(d, kRatingWeights))];
    const bool has_prompt = d.permille(200);
    const bool faces_known = !d.permille(300);
    // A count of 0 and an unknown count differ in the row: known images store 0 to 4, unknown ones
    // NULL. The ages are NULL in both cases, since they are bound for faces > 0.
    const int faces = faces_known ? static_cast<int>(d.below(5)) : 0;
    const int min_age = 10 + static_cast<int>(d.below(40));
    // Built on min_age, so the range cannot be reversed: the minimum is 10 to 49 and the maximum 0
    // to 29 above it.
    const int max_age = min_age + static_cast<int>(d.below(30));
    const std::int64_t folder = static_cast<std::int64_t>(d.below(kFoldersPerDirectory));
    const bool has_source = !d.permille(50);
    // The source depends on the image alone, so a dataset reads the same however it is split.
    const std::string source = fmt::format("/media/fixture/set{}/folder_{:02}", folder % 5, folder);
    const std::int64_t created = kEpochStart + static_cast<std::int64_t>(d.below(kEpochSpan));
    const bool has_modified = !d.permille(200);
    // Drawn apart from the creation time, so a file may have been modified before its row was
    // created.
    const std::int64_t modified = kEpochStart + static_cast<std::int64_t>(d.below(kEpochSpan));

    auto& im = s.image;
    (void)im.bind(1, id);
    (void)im.bind(2, std::string_view(fmt::format("{}.{}", hash, ext)));
    bind_optional(im, 3, has_name, std::string_view(original));
    (void)im.bind(4, std::string_view(hash));
    bind_optional(im, 5, has_size, w);
    bind_optional(im, 6, has_size, h);
    bind_optional(im, 7, has_file_size, file_size);
    bind_optional(im, 8, video, duration);
    (void)im.bind(9, rating);
    const std::string prompt = fmt::format("masterpiece, best quality, scene {} with {} figures, detailed lighting, "
                                           "wide angle, soft colours, seed word {}", g % 997, faces, d.below(1u << 20));
    bind_optional(im, 10, has_prompt, std::string_view(prompt));
    bind_optional(im, 11, has_prompt, "lowres, blurry");
    bind_optional(im, 12, has_prompt, "model-v2");
    bind_optional(im, 13, has_prompt, "euler_a");
    bind_optional(im, 14, has_prompt, std::string_view(fmt::format("{}", d.below(1u << 30))));
    bind_optional(im, 15, has_prompt, 20 + static_cast<int>(d.below(30)));
    bind_optional(im, 16, has_prompt, 7.0);
    bind_optional(im, 17, faces_known, faces);
    bind_optional(im, 18, faces > 0, min_age);
    bind_optional(im, 19, faces > 0, max_age);
    (void)im.bind(20, d.permille(50) ? 1 : 0);
    bind_optional(im, 21, has_source, std::string_view(source));
    (void)im.bind(22, std::string_view(format_time(created, d.permille(500))));
    bind_optional(im, 23, has_modified, std::string_view(format_time(modified, false)));
    if (auto r = im.run(); !r) return r;
    // SQLite refuses new bindings on a statement that has been stepped and not reset, and the bind
    // results are ignored here, so the reset has to come before the next image.
    im.reset();

    // Files: 10% of images have a second path; 2% have every file missing, 1% are discarded.
    const int files = d.permille(100) ? 2 : 1;
    const bool missing = d.permille(20);
    const bool discarded = d.permille(10);
    const bool offline = d.permille(5);
    // The status flags are drawn once, before the loop, so both files of an image share them, and
    // missing wins over offline. Image index and file number make each path distinct: the second
    // file of g = 7 ends in _7_1.
    for (int f = 0; f < files; ++f) {
        auto& fs = s.file;
        (void)fs.bind(1, id);
        (void)fs.bind(2, std::string_view(fmt::format("{}/{}_{}_{}.{}", source, stem, g, f, ext)));
        (void)fs.bind(3, ext);
        (void)fs.bind(4, missing ? "missing" : offline ? "drive_offline" : "available");
        bind_optional(fs, 5, discarded, "2026-01-01 00:00:00");
        if (auto r = fs.run(); !r) return r;
        fs.reset();
    }

    // Tags: distinct, popular ones much more often (the square of a uniform draw).
    const int count = std::max(1, o.tags_per_image - 5 + static_cast<int>(d.below(11)));
    std::array<std::int64_t, 32> chosen{};
    int made = 0;
    // The 32 matches the size of chosen. The attempt limit ends the loop when the tag set is too
    // small: with 3 tags and a count of 10 it stops after 40 tries with at most 3 links.
    for (int attempt = 0; made < std::min(count, 32) && attempt < 4 * count; ++attempt) {
        const double u = d.unit();
        // Squaring pulls draws towards low ids. With 5000 tags, u = 0.5 gives 1 + 1250 = tag 1251,
        // so half of the draws land in the first quarter of the tags.
        const std::int64_t tag = 1 + static_cast<std::int64_t>(u * u * o.tags);
        if (std::find(chosen.begin(), chosen.begin() + made, tag) != chosen.begin() + made) continue;
        chosen[static_cast<std::size_t>(made++)] = tag;
        auto& ts = s.tag;
        (void)ts.bind(1, id);
        (void)ts.bind(2, tag);
        (void)ts.bind(3, 0.35 + 0.6 * d.unit());
        if (auto r = ts.run(); !r) return r;
        ts.reset();
    }
    return {};
}

// Fills one directory's database in batches. On an error, batches already committed stay in the
// file.
db::Result<void> write_directory(const db::Library& library, const FixtureOptions& o, std::int64_t directory_id,
                                 const std::vector<std::int64_t>& images) {
    // The cache creates the database with the product's schema and migrations; the bulk writes then
    // go through a connection of their own that skips the durability a real import needs.
    {
        auto pool = library.directory_dbs.get(directory_id);
        if (!pool) return std::unexpected(pool.error());
    }
    // Has to be the same file the cache has just created, since the tables are expected to be
    // there.
    auto file = library.directory_dbs.directories_folder() / fmt::format("{}.db", directory_id);
    auto connection = db::Connection::open(file);
    if (!connection) return std::unexpected(connection.error());
    auto& c = *connection;
    // With synchronous off SQLite does not wait for the disk, so a power cut could damage the
    // file; a fixture can simply be generated again. The negative cache size counts KiB, here 64
    // MiB.
    if (auto r = c.exec("PRAGMA synchronous = OFF; PRAGMA cache_size = -65536; PRAGMA busy_timeout = 60000;"); !r)
        return r;
    auto statements = prepare(c);
    if (!statements) return std::unexpected(statements.error());
    // With 45,000 images and batches of 20,000 the transactions hold 20,000, 20,000 and 5,000
    // rows. The batch size must be positive for begin to advance. An empty list skips the loop,
    // leaving a database with its schema and no images.
    for (std::size_t begin = 0; begin < images.size();) {
        auto tx = db::Transaction::begin(c);
        if (!tx) return std::unexpected(tx.error());
        const std::size_t end = std::min(images.size(), begin + static_cast<std::size_t>(o.images_per_transaction));
        for (std::size_t i = begin; i < end; ++i)
            if (auto r = write_image(*statements, o, images[i]); !r) return r;
        if (auto r = tx->commit(); !r) return r;
        begin = end;
    }
    statements = {};
    // The checkpoint moves the write-ahead log into the database file and empties it. ANALYZE
    // gathers the query planner's statistics, so it has to follow the inserts.
    return c.exec("PRAGMA wal_checkpoint(TRUNCATE); ANALYZE;");
}

// Tag ids run from 1 to o.tags, the range write_image draws from. post_count falls as the id
// rises, in line with the popularity of low ids, but is not a count of the links written.
db::Result<void> write_library_rows(db::Connection& c, const FixtureOptions& o, const std::vector<std::int64_t>& ids) {
    auto tx = db::Transaction::begin(c);
    if (!tx) return std::unexpected(tx.error());
    auto tag = c.prepare("INSERT INTO tags (id, name, category, post_count) VALUES (?1, ?2, ?3, ?4)");
    if (!tag) return std::unexpected(tag.error());
    for (int t = 1; t <= o.tags; ++t) {
        (void)tag->bind(1, static_cast<std::int64_t>(t));
        (void)tag->bind(2, std::string_view(fmt::format("tag_{:04}", t)));
        (void)tag->bind(3, kCategories[static_cast<std::size_t>(t) % kCategories.size()]);
        (void)tag->bind(4, static_cast<std::int64_t>(o.tags - t));
        if (auto r = tag->run(); !r) return r;
        tag->reset();
    }
    auto dir = c.prepare(
        "INSERT INTO watch_directories (id, path, name, public_access, family_safe, lan_visible) "
        "VALUES (?1, ?2, ?3, ?4, ?5, 1)");
    if (!dir) return std::unexpected(dir.error());
    // The remainders mix the cases: 1 is neither public nor family-safe, 2 family-safe, 3 public,
    // 6 both, and 7 is the first without a name.
    for (auto id : ids) {
        (void)dir->bind(1, id);
        (void)dir->bind(2, std::string_view(fmt::format("/media/fixture/d{}", id)));
        bind_optional(*dir, 3, id % 7 != 0, std::string_view(fmt::format("Directory {}", id)));
        (void)dir->bind(4, id % 3 == 0 ? 1 : 0);
        (void)dir->bind(5, id % 2 == 0 ? 1 : 0);
        if (auto r = dir->run(); !r) return r;
        dir->reset();
    }
    return tx->commit();
}

}  // namespace

// Slots past the last directory fold back onto the first ones. With 8 directories there are 10
// slots, and slots 8 and 9 go to directories 0 and 1, which get a fifth of the draws each against
// a tenth for the others. Needs at least one directory.
int fixture_directory_of(std::uint64_t seed, std::int64_t g, int directories) {
    // Uneven shares: a quarter of the directories draw twice as often as the rest.
    const std::uint64_t slots = static_cast<std::uint64_t>(directories) + static_cast<std::uint64_t>(directories + 3) / 4;
    const std::uint64_t slot = mix(seed * 0x51ED27 + static_cast<std::uint64_t>(g) * 0x2545F491) % slots;
    return static_cast<int>(slot < static_cast<std::uint64_t>(directories) ? slot : slot - static_cast<std::uint64_t>(directories));
}

std::expected<FixtureLibrary, std::string> make_fixture_library(const std::filesystem::path& root,
                                                                const FixtureOptions& options) {
    std::error_code ec;
    std::filesystem::create_directories(root, ec);
    if (ec) return std::unexpected(fmt::format("Cannot create {}: {}", root.string(), ec.message()));
    auto library = db::open_library(root, "Fixture");
    if (!library) return std::unexpected(library.error());

    FixtureLibrary out{std::move(*library), {}, {}};
    for (int d = 0; d < options.directories; ++d) out.directory_ids.push_back(d + 1);
    {
        // The block ends this use of the pool's connection before the workers start.
        auto c = out.library.pool.get();
        if (!c) return std::unexpected(c.error());
        if (auto r = write_library_rows(c->get(), options, out.directory_ids); !r) return std::unexpected(r.error());
    }

    // Indices are added in rising order, so each directory's rows are inserted by ascending id.
    std::vector<std::vector<std::int64_t>> images(static_cast<std::size_t>(options.directories));
    for (std::int64_t g = 0; g < options.images; ++g)
        images[static_cast<std::size_t>(fixture_directory_of(options.seed, g, options.directories))].push_back(g);
    for (const auto& list : images) out.images_per_directory.push_back(static_cast<std::int64_t>(list.size()));

    // More threads than directories would have nothing to do. hardware_concurrency may return 0,
    // hence the lower bound of 1.
    const int threads = std::max(1, std::min(options.directories,
                                             options.threads > 0 ? options.threads
                                                                 : static_cast<int>(std::thread::hardware_concurrency())));
    std::atomic<int> next{0};
    std::mutex failure_mutex;
    std::string failure;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        // The workers hold references to locals of this function, so they must be joined before it
        // returns.
        workers.emplace_back([&] {
            for (int d; (d = next++) < options.directories;) {
                auto r = write_directory(out.library, options, out.directory_ids[static_cast<std::size_t>(d)],
                                         images[static_cast<std::size_t>(d)]);
                // A failure does not stop the other directories; if several fail, the last one
                // recorded is reported.
                if (!r) {
                    std::lock_guard lock(failure_mutex);
                    failure = r.error();
                }
            }
        });
    }
    for (auto& w : workers) w.join();
    // Read without the lock, which is sound because all writers have been joined.
    if (!failure.empty()) return std::unexpected(failure);
    return out;
}

}  // namespace mirrowdale::testing
