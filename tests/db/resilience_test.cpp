/*
 * Checks the startup probe that looks for damage in library.db and moves its write-ahead log and
 * shared-memory files aside when they are the cause. The helpers build a database in the state a
 * crash leaves, then corrupt either a logged page or a page of the main file. Each test runs the
 * probe on such a folder and inspects the files left behind, the log lines and the result of a
 * fresh check. The probe answers true only in the case where the sidecars stay quarantined.
 */
#include "db/resilience.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace mirrowdale::db {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<unsigned char>;
using util::log::Level;

Bytes read_bytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}
void write_file(const fs::path& p, const Bytes& bytes) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Reads four bytes most significant first, whatever the machine's own byte order: 00 00 10 00
// gives 4096.
std::uint32_t get_be32(const Bytes& b, std::size_t at) {
    return (std::uint32_t(b[at]) << 24) | (std::uint32_t(b[at + 1]) << 16) | (std::uint32_t(b[at + 2]) << 8) | b[at + 3];
}
void put_be32(Bytes& b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<unsigned char>(v >> (24 - 8 * i));
}

// Rewrites the running checksums of every frame of a write-ahead log after its pages were edited,
// the way SQLite computes them, so that SQLite accepts the edited frames as committed.
void reseal_wal(Bytes& wal) {
    // The lowest bit of the log's magic number selects the byte order of the words being summed;
    // the header fields themselves are big-endian either way.
    const bool big_endian = (get_be32(wal, 0) & 1) != 0;
    auto word = [&](std::size_t at) {
        return big_endian ? get_be32(wal, at)
                          : std::uint32_t(wal[at]) | (std::uint32_t(wal[at + 1]) << 8) |
                                (std::uint32_t(wal[at + 2]) << 16) | (std::uint32_t(wal[at + 3]) << 24);
    };
    // The sums continue from the checksum stored in the log header, so the first frame depends on
    // it and each later frame on the one before. Editing one page therefore means recomputing
    // every frame after it as well.
    std::uint32_t s0 = get_be32(wal, 24), s1 = get_be32(wal, 28);
    const std::size_t page_size = get_be32(wal, 8);
    auto add = [&](std::size_t from, std::size_t to) {
        for (std::size_t i = from; i < to; i += 8) {
            // The order matters: s1 takes in the s0 just updated, not its earlier value. Unsigned
            // 32-bit wraparound is part of the sum.
            s0 += word(i) + s1;
            s1 += word(i + 4) + s0;
        }
    };
    // Frames follow a 32-byte log header, each with a 24-byte header and one page. With 4096-byte
    // pages they start at 32, 4152, 8272 and so on; an incomplete frame at the end is left alone.
    for (std::size_t frame = 32; frame + 24 + page_size <= wal.size(); frame += 24 + page_size) {
        // Only the first 8 bytes of the frame header are summed, then the page. The salts at 8 to
        // 15 and the checksum itself at 16 to 23 stay out.
        add(frame, frame + 8);
        add(frame + 24, frame + 24 + page_size);
        put_be32(wal, frame + 16, s0);
        put_be32(wal, frame + 20, s1);
    }
}

// A library.db whose write-ahead log holds one committed update that the main file lacks, copied
// into `data` while its writer still has it open (as after a crash).
struct CrashedLibrary {
    fs::path data;
    fs::path db, wal, shm;
};

// Checkpoints the table into the main file, then makes one more update that stays in the log. The
// copies are taken while `conn` is still open, because closing the last connection would
// checkpoint the log and delete it.
CrashedLibrary make_crashed_library(const testing::TempDir& tmp) {
    const fs::path source = tmp / "source";
    CrashedLibrary lib{tmp / "data", {}, {}, {}};
    fs::create_directories(source);
    fs::create_directories(lib.data);
    auto conn = Connection::open(source / "library.db");
    EXPECT_TRUE(conn.has_value());
    // 400 rows of 200 random bytes spread the table over many pages, so the logged page and the
    // last page of the main file can be damaged separately. Automatic checkpoints are switched off
    // before the update so that it cannot reach the main file.
    EXPECT_TRUE(conn->exec("PRAGMA journal_mode=WAL; CREATE TABLE t(x);"
                           "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 400)"
                           " INSERT INTO t SELECT randomblob(200) FROM n;"
                           "PRAGMA wal_checkpoint(TRUNCATE); PRAGMA wal_autocheckpoint = 0;"
                           "UPDATE t SET x = 'committed' WHERE rowid = 1;")
                    .has_value());
    for (const char* name : {"library.db", "library.db-wal", "library.db-shm"})
        fs::copy_file(source / name, lib.data / name);
    lib.db = lib.data / "library.db";
    lib.wal = lib.data / "library.db-wal";
    lib.shm = lib.data / "library.db-shm";
    return lib;
}

void damage_wal_page(const fs::path& wal_path) {
    auto wal = read_bytes(wal_path);
    ASSERT_GT(wal.size(), 32u + 24u);
    wal[32 + 24] = 0x00;  // the logged page's b-tree type byte: no valid page has it
    // Without new checksums SQLite would ignore the edited frame and read the sound page in the
    // main file, and no damage would show.
    reseal_wal(wal);
    write_file(wal_path, wal);
}

void damage_main_file_last_page(const fs::path& db_path) {
    auto db = read_bytes(db_path);
    // Offset of the first byte of the last 4096-byte page, its b-tree type: in a file of 40960
    // bytes this is 36864.
    db[db.size() - 4096] = 0x00;
    write_file(db_path, db);
}

// A database that cannot be opened counts as undetermined, which is kept apart from damaged.
ProbeOutcome check(const fs::path& db) {
    auto conn = open_probe_connection(db);
    return conn ? run_quick_check(*conn) : ProbeOutcome::Undetermined;
}

// Replaces the wait between a failed check and its repeat with an empty function, so the tests do
// not sleep.
ProbeOptions no_pause() { return {[] {}}; }

TEST(Probe, FirstStartAndHealthyDatabaseDoNothingQuietly) {
    testing::TempDir tmp;
    testing::LogCapture log;
    EXPECT_FALSE(probe_and_quarantine_main_database(tmp.path(), no_pause()));
    // Probing an empty folder must not create the database as a side effect.
    EXPECT_FALSE(fs::exists(tmp / "library.db"));

    auto lib = make_crashed_library(tmp);
    EXPECT_EQ(check(lib.db), ProbeOutcome::Healthy);
    EXPECT_FALSE(probe_and_quarantine_main_database(lib.data, no_pause()));
    EXPECT_TRUE(fs::exists(lib.wal));
    EXPECT_TRUE(log.tagged("[DbResilience]").empty());
}

TEST(Probe, DamagedLogIsQuarantinedAndTheMainFileReadsSound) {
    testing::TempDir tmp;
    auto lib = make_crashed_library(tmp);
    damage_wal_page(lib.wal);
    // Confirms that the helper's damage is visible to the check; otherwise the probe would have
    // nothing to find.
    ASSERT_EQ(check(lib.db), ProbeOutcome::Damaged);
    const auto damaged_wal = read_bytes(lib.wal);

    testing::LogCapture log;
    EXPECT_TRUE(probe_and_quarantine_main_database(lib.data, no_pause()));

    EXPECT_FALSE(fs::exists(lib.wal));
    EXPECT_FALSE(fs::exists(lib.shm));
    std::vector<fs::path> moved;
    for (auto& e : fs::directory_iterator(lib.data))
        if (e.path().filename().string().find(".damaged-") != std::string::npos) moved.push_back(e.path());
    ASSERT_EQ(moved.size(), 2u);
    const std::regex name(R"(library\.db\.(wal|shm)\.damaged-(\d{8}T\d{6}Z)\.bak)");
    std::smatch m0, m1;
    auto n0 = moved[0].filename().string(), n1 = moved[1].filename().string();
    ASSERT_TRUE(std::regex_match(n0, m0, name)) << n0;
    ASSERT_TRUE(std::regex_match(n1, m1, name)) << n1;
    EXPECT_EQ(m0[2], m1[2]);  // one stamp for both
    // The quarantined log is kept unchanged, damage included, so its contents can still be
    // examined.
    EXPECT_EQ(read_bytes(lib.data / fmt::format("library.db.wal.damaged-{}.bak", m0[2].str())), damaged_wal);

    auto lines = log.tagged("[DbResilience]");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].level, Level::Error);
    EXPECT_EQ(lines[0].target, "mirrowdale_lib::db::resilience");
    EXPECT_NE(lines[0].message.find("reports damage; quarantined wal to"), std::string::npos);
    EXPECT_NE(lines[1].message.find("quarantined shm to"), std::string::npos);

    // The check now reads the main file alone, which is sound but lacks the update that existed
    // only in the log.
    EXPECT_EQ(check(lib.db), ProbeOutcome::Healthy);
}

TEST(Probe, SidecarsGoBackWhenTheMainFileItselfIsDamaged) {
    testing::TempDir tmp;
    auto lib = make_crashed_library(tmp);
    damage_main_file_last_page(lib.db);
    ASSERT_EQ(check(lib.db), ProbeOutcome::Damaged);
    const auto wal_before = read_bytes(lib.wal);

    testing::LogCapture log;
    // With the sidecars aside the check still fails, so they are not the cause. The probe puts
    // them back and answers false.
    EXPECT_FALSE(probe_and_quarantine_main_database(lib.data, no_pause()));

    // The log with its committed update is back in place, byte for byte, and nothing is left aside.
    EXPECT_EQ(read_bytes(lib.wal), wal_before);
    for (auto& e : fs::directory_iterator(lib.data))
        EXPECT_EQ(e.path().filename().string().find(".damaged-"), std::string::npos) << e.path();
    auto lines = log.tagged("[DbResilience]");
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().level, Level::Error);
    EXPECT_NE(lines.back().message.find("still damaged without its sidecars"), std::string::npos);

    auto conn = Connection::open(lib.db, SQLITE_OPEN_READONLY);
    ASSERT_TRUE(conn.has_value());
    // The value 'committed' was never checkpointed, so reading it proves that SQLite is using the
    // restored log.
    EXPECT_EQ(conn->query_text("SELECT x FROM t WHERE rowid = 1").value_or(""), "committed");
}

TEST(Probe, DamageThatClearsBeforeTheRecheckMovesNothing) {
    testing::TempDir tmp;
    auto lib = make_crashed_library(tmp);
    const auto good_wal = read_bytes(lib.wal);
    damage_wal_page(lib.wal);

    testing::LogCapture log;
    // The pause hook runs between the first check and the repeat. Restoring the good log there
    // makes the first check fail and the second pass, so nothing is moved and a single info line
    // is written.
    ProbeOptions options{[&] { write_file(lib.wal, good_wal); }};
    EXPECT_FALSE(probe_and_quarantine_main_database(lib.data, options));
    EXPECT_TRUE(fs::exists(lib.wal));
    auto lines = log.tagged("[DbResilience]");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, Level::Info);
    EXPECT_EQ(lines[0].message,
              fmt::format("[DbResilience] Transient quick_check failure cleared for {}", lib.db.string()));
}

TEST(Probe, FileThatIsNotADatabaseCountsAsDamaged) {
    testing::TempDir tmp;
    // Two pages' worth of text with no SQLite header: the check must report damage rather than
    // undetermined.
    write_file(tmp / "library.db", Bytes(8192, 'x'));
    EXPECT_EQ(check(tmp / "library.db"), ProbeOutcome::Damaged);
}

}  // namespace
}  // namespace mirrowdale::db
