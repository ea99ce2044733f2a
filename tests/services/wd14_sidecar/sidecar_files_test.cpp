// Reading, parsing, writing and removing WD14 tag files on real files in a temp folder.

#include "services/wd14_sidecar/sidecar_files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace mirrowdale::services::wd14_sidecar {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Checks tag files from text to disk: parsing and export rules on plain strings, then reading,
// writing, claiming and restoring on real files. The file tests share a fixture with one
// registered root and a target in it. Identity ties the steps together: the export check returns
// the folder's device and inode, which the writer compares before it creates anything, and a read
// returns what removal later compares with the file it claims. Refusals are mostly matched by
// their exact text, so a reworded message fails here.
struct ParseCase {
    const char* label;
    std::string text;
    std::expected<TagSet, std::string> expected;
};

TEST(Wd14Parse, NamesAreTrimmedLowerCasedAndMerged) {
    // These bytes are U+FEFF, which Unicode does not class as white space, unlike the no-break and
    // ideographic spaces in the cases below. Trimming therefore leaves it in place.
    const std::string bom = "\xEF\xBB\xBF";
    // The cases also fix the order of the checks. A tab at the end of a name passes and one inside
    // is refused, so trimming comes before the control check. The text over the byte limit is also
    // a single name far over 1024 bytes, yet the size of the file is what gets reported, so that
    // is checked first.
    const ParseCase cases[] = {
        {"mixed case, blanks, repeats", "Cat,dog,, DOG ,cat\n", TagSet{"cat", "dog"}},
        {"empty text", "", TagSet{}},
        {"only commas and blanks", " , ,, ", TagSet{}},
        {"tab at the end is trimmed", "a\t,b", TagSet{"a", "b"}},
        {"no-break space is white space", "\xC2\xA0x\xE3\x80\x80", TagSet{"x"}},
        {"full lower-case mapping", "\xC3\x89T\xC3\x89", TagSet{"\xC3\xA9t\xC3\xA9"}},
        {"a byte-order mark stays in the first name", bom + "cat, dog", TagSet{bom + "cat", "dog"}},
        {"tab inside a name", "a\tb", std::unexpected(std::string("Tags may not contain control characters"))},
        {"C1 control inside a name",
         "a\xC2\x85"
         "b",
         std::unexpected(std::string("Tags may not contain control characters"))},
        {"not UTF-8", "ok,\xFF", std::unexpected(std::string("Sidecar is not valid UTF-8"))},
        {"1024-byte name", std::string(1024, 'A'), TagSet{std::string(1024, 'a')}},
        {"1025-byte name", std::string(1025, 'a'), std::unexpected(std::string("Tag exceeds the 1024-byte limit"))},
        {"over the byte limit", std::string(kMaxSidecarBytes + 1, 'a'),
         std::unexpected(std::string("Sidecar exceeds the 1048576-byte limit"))},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_sidecar_text(c.text), c.expected) << c.label;
}

TEST(Wd14Parse, TagCountLimit) {
    std::string text;
    // Gives t0 to t9999, each with a comma after it. The empty piece behind the last comma is
    // dropped, so the count is exactly 10,000 and one more name passes the limit.
    for (int i = 0; i < 10'000; ++i) text += "t" + std::to_string(i) + ",";
    auto names = parse_sidecar_text(text);
    ASSERT_TRUE(names) << names.error();
    EXPECT_EQ(names->size(), 10'000u);
    EXPECT_EQ(parse_sidecar_text(text + "one_more"),
              std::unexpected(std::string("Sidecar exceeds the 10000-tag limit")));
}

TEST(Wd14ExportText, WritesNamesInOrderAndRefusesWhatCannotReadBack) {
    EXPECT_EQ(check_export_text(TagSet{"b", "a"}), std::string("a, b\n"));
    // An empty set gives empty text, without even the newline that ends a filled one.
    EXPECT_EQ(check_export_text(TagSet{}), std::string());
    const std::pair<TagSet, std::string> refused[] = {
        {{"ok", "a,b"}, "Tag cannot be represented in WD14 text format: \"a,b\""},
        {{" lead"}, "Tag cannot be represented in WD14 text format: \" lead\""},
        {{""}, "Tag cannot be represented in WD14 text format: \"\""},
        {{"esc\x1b", "q\"\\"}, "Tag cannot be represented in WD14 text format: \"esc\\u{1b}\""},
        {{"q\"\\\n"}, "Tag cannot be represented in WD14 text format: \"q\\\"\\\\\\n\""},
        {{std::string(1025, 'a')}, "Tag exceeds the 1024-byte export limit"},
    };
    for (const auto& [names, message] : refused) EXPECT_EQ(check_export_text(names), std::unexpected(message));
}

TEST(Wd14PathText, NonUtf8PathsAreWrittenAsBytes) {
    EXPECT_EQ(path_text("/m/a.txt"), "/m/a.txt");
    // The byte FF cannot occur in UTF-8, so the whole path is written as hex: f is 66, which gives
    // 66FF.
    EXPECT_EQ(path_text(std::string("f\xFF")), "unix-bytes:66FF");
}

class Wd14Files : public ::testing::Test {
protected:
    void SetUp() override {
        // The root is a folder inside the temp folder, so the tests can place files next to it
        // that count as outside.
        root = fs::canonical(tmp.path()) / "media";
        fs::create_directories(root);
        targets = {MediaTarget{"primary", (root / "a.jpg").string(), 1, 1, root}};
    }
    FileIdentity parent_identity() {
        struct stat st {};
        // A fatal assertion cannot be used in a function that returns a value, so a failed stat is
        // recorded and the test goes on.
        EXPECT_EQ(::stat(root.c_str(), &st), 0);
        return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
    }
    // Every name in the media folder, hidden ones included.
    std::set<std::string> names() {
        // A temporary or claim file left behind shows up in this set, and the order in which the
        // folder lists its entries does not matter.
        std::set<std::string> out;
        for (const auto& entry : fs::directory_iterator(root)) out.insert(entry.path().filename().string());
        return out;
    }

    TempDir tmp;
    fs::path root;
    std::vector<MediaTarget> targets;
};

TEST_F(Wd14Files, ReadsRegularFilesUpToTheLimit) {
    auto missing = read_sidecar_safely(root / "missing.txt", targets);
    ASSERT_TRUE(missing);
    // A missing sidecar is no error: the outer result holds a value, and the optional inside it is
    // empty.
    EXPECT_FALSE(*missing);
    write_file(root / "full.txt", std::string(kMaxSidecarBytes, 'a'));
    auto full = read_sidecar_safely(root / "full.txt", targets);
    ASSERT_TRUE(full && *full);
    EXPECT_EQ((*full)->bytes.size(), kMaxSidecarBytes);
    // The limit is inclusive: exactly kMaxSidecarBytes is read in full above, and one byte more is
    // refused.
    write_file(root / "over.txt", std::string(kMaxSidecarBytes + 1, 'a'));
    EXPECT_EQ(read_sidecar_safely(root / "over.txt", targets),
              std::unexpected(std::string("Sidecar exceeds the 1048576-byte limit")));
}

TEST_F(Wd14Files, SymlinksFifosAndEscapesAreRefusedUnread) {
    write_file(tmp / "outside.txt", "secret");
    fs::create_symlink(tmp / "outside.txt", root / "link.txt");
    auto linked = read_sidecar_safely(root / "link.txt", targets);
    ASSERT_FALSE(linked);
    EXPECT_TRUE(linked.error().starts_with("Could not open sidecar safely: ")) << linked.error();
    // On Linux 40 is ELOOP, the error open gives when told not to follow links and the last part
    // of the path is one.
    EXPECT_TRUE(linked.error().ends_with("(os error 40)")) << linked.error();

    // A FIFO would block an ordinary open until a writer came; this one has none.
    ASSERT_EQ(::mkfifo((root / "fifo.txt").c_str(), 0600), 0);
    EXPECT_EQ(read_sidecar_safely(root / "fifo.txt", targets),
              std::unexpected(std::string("Sidecar must be a regular non-symlink file")));

    // Another target of the group is registered elsewhere: the sidecar is outside its root.
    auto shared = targets;
    // The sidecar has to lie inside the root of each target in its group; being inside the first
    // one is not enough.
    shared.push_back(MediaTarget{"primary", "/elsewhere/a.png", 2, 1, "/elsewhere"});
    write_file(root / "a.txt", "cat");
    EXPECT_EQ(read_sidecar_safely(root / "a.txt", shared),
              std::unexpected(std::string("Sidecar path escapes a registered directory")));
}

TEST_F(Wd14Files, ExportChecksRefuseSymlinkSidecarsAndForeignFolders) {
    write_file(tmp / "outside.txt", "keep");
    fs::create_symlink(tmp / "outside.txt", root / "link.txt");
    EXPECT_EQ(check_export_sidecar_path(root / "link.txt", targets),
              std::unexpected(std::string("Sidecar must be a regular non-symlink file")));
    EXPECT_EQ(read_file(tmp / "outside.txt"), "keep");
    EXPECT_EQ(check_export_sidecar_path(tmp / "x.txt", targets),
              std::unexpected(std::string("Sidecar directory escapes a registered directory")));
    // The file need not exist yet. On success the check returns the identity of the folder, the
    // value the writer asks for as its last argument.
    EXPECT_EQ(check_export_sidecar_path(root / "new.txt", targets), parent_identity());
}

TEST_F(Wd14Files, WriterPublishesWholeFilesAndNeverReplacesWithoutOverwrite) {
    const auto sidecar = root / "a.txt";
    ASSERT_EQ(write_sidecar_atomically(sidecar, "a, b\n", false, parent_identity()), WriteOutcome::Written);
    EXPECT_EQ(read_file(sidecar), "a, b\n");
    struct stat st {};
    ASSERT_EQ(::stat(sidecar.c_str(), &st), 0);
    // A new sidecar can be read and written by its owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    write_file(sidecar, "user's own\n");
    // A file already in place is an ordinary outcome rather than an error, and its text stays as
    // it was.
    EXPECT_EQ(write_sidecar_atomically(sidecar, "x\n", false, parent_identity()), WriteOutcome::AlreadyExists);
    EXPECT_EQ(read_file(sidecar), "user's own\n");
    EXPECT_EQ(names(), std::set<std::string>{"a.txt"});

    EXPECT_EQ(write_sidecar_atomically(sidecar, "x\n", true, parent_identity()), WriteOutcome::Written);
    EXPECT_EQ(read_file(sidecar), "x\n");

    // A folder swapped after it was checked is refused before anything is created in it.
    EXPECT_EQ(write_sidecar_atomically(sidecar, "y\n", true, FileIdentity{1, 2}),
              std::unexpected(std::string("sidecar directory changed after validation")));
    EXPECT_EQ(read_file(sidecar), "x\n");
    EXPECT_EQ(names(), std::set<std::string>{"a.txt"});
}

TEST_F(Wd14Files, AbsorbRemovesOnlyTheFileThatWasRead) {
    const auto sidecar = root / "a.txt";
    write_file(sidecar, "cat, dog\n");
    auto read = read_sidecar_safely(sidecar, targets);
    ASSERT_TRUE(read && *read);
    EXPECT_TRUE(remove_absorbed_sidecar(sidecar, targets, **read));
    // Nothing at all may remain, neither the sidecar nor the name it was claimed under.
    EXPECT_TRUE(names().empty());

    // Edited in place between the import's read and the claim: put back, with the edit.
    write_file(sidecar, "cat\n");
    read = read_sidecar_safely(sidecar, targets);
    ASSERT_TRUE(read && *read);
    // Writes to the same file, so the name still leads to the file that was read; the changed
    // bytes have to give the edit away.
    write_file(sidecar, "cat, bird\n");
    EXPECT_EQ(remove_absorbed_sidecar(sidecar, targets, **read),
              std::unexpected(std::string("Sidecar changed after it was imported.")));
    EXPECT_EQ(read_file(sidecar), "cat, bird\n");
    EXPECT_EQ(names(), std::set<std::string>{"a.txt"});

    // Replaced by another file of the same bytes: a different inode is a different file.
    const auto same = **read_sidecar_safely(sidecar, targets);
    write_file(root / "copy", same.bytes);
    // The copy is made while the old file still exists, so their inodes must differ. Deleting the
    // file and writing it again could reuse the number.
    fs::rename(root / "copy", sidecar);
    EXPECT_EQ(remove_absorbed_sidecar(sidecar, targets, same),
              std::unexpected(std::string("Sidecar changed after it was imported.")));
    EXPECT_EQ(names(), std::set<std::string>{"a.txt"});

    // With the sidecar already gone the claim itself fails, which is reported as an error and not
    // as a finished removal.
    fs::remove(sidecar);
    EXPECT_TRUE(
        remove_absorbed_sidecar(sidecar, targets, same).error().starts_with("Could not claim sidecar for removal: "));
}

TEST_F(Wd14Files, RestoreNeverReplacesAFileAtTheSameStem) {
    write_file(root / ".a.txt.claim", "old\n");
    write_file(root / "a.txt", "new\n");
    // The claimed bytes match the expected text, so the taken name is what stops the restore. Both
    // files survive, and neither text is lost.
    auto restored = restore_same_stem_sidecar(root / ".a.txt.claim", root / "a.txt", std::string("old\n"));
    ASSERT_FALSE(restored);
    EXPECT_EQ(read_file(root / "a.txt"), "new\n");
    EXPECT_EQ(read_file(root / ".a.txt.claim"), "old\n");
}

}  // namespace
}  // namespace mirrowdale::services::wd14_sidecar
