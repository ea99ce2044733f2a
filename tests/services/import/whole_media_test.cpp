/*
 * Checks that a media file cut short is told apart from a complete one. Real samples are generated
 * with ffmpeg and held in memory, then rewritten to one path per format as whole, extended and
 * truncated versions, each judged afresh from disk. ffmpeg must be on the path and able to encode
 * with libx264.
 */
#include "services/import/whole_media.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "services/media_fixtures.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace mirrowdale::services {
namespace {

namespace fs = std::filesystem;

// The shell splits args into separate options, while the output path is single-quoted and so must
// not contain a quote itself. A failed run is recorded, but the function still goes on to read the
// file.
std::string made_by_ffmpeg(const fs::path& out, const std::string& args) {
    auto command = fmt::format("ffmpeg -nostdin -v error -y {} '{}' </dev/null", args, out.string());
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    return mirrowdale::testing::read_file(out);
}

// Each format whole, whole with bytes after its end (a clip appended to a photo, padding), and cut
// short at a few places: only the cut ones miss a part.
TEST(WholeMedia, TellsACutFileFromAWholeOne) {
    mirrowdale::testing::TempDir dir("mirrowdale-whole");
    const std::string video = "-f lavfi -i testsrc2=size=160x120:rate=25:duration=1 -c:v libx264 -pix_fmt yuv420p";
    struct Format {
        const char* name;
        std::string args;
        std::string after;  // bytes that may follow the end
    };
    // The explicit length of 4 keeps the zero bytes, since a plain literal would end at the first
    // one. With faststart the index sits ahead of the media data, so a cut loses data and not the
    // index.
    const Format formats[] = {
        {"p.png", "-f lavfi -i testsrc=size=160x120:rate=1 -frames:v 1", std::string("\0\0\0\0", 4)},
        {"p.jpg", "-f lavfi -i testsrc=size=160x120:rate=1 -frames:v 1 -q:v 3", "appended clip bytes"},
        {"c.mp4", video, std::string("\0\0\0\0", 4)},
        {"f.mp4", video + " -movflags +faststart", std::string()},
        {"c.mov", video, std::string()},
        {"c.mkv", video, std::string()},
    };
    for (const auto& format : formats) {
        const auto bytes = made_by_ffmpeg(dir / fmt::format("made-{}", format.name), format.args);
        // Keeps the cuts meaningful: at 201 bytes, the 0.97 cut still drops 7.
        ASSERT_GT(bytes.size(), 200u) << format.name;
        const auto at = dir / format.name;
        fixtures::write_file(at, bytes);
        EXPECT_EQ(media_wholeness(at.string()), Wholeness::Whole) << format.name;
        fixtures::write_file(at, bytes + format.after);
        EXPECT_EQ(media_wholeness(at.string()), Wholeness::Whole) << format.name << " with bytes after it";
        for (double part : {0.25, 0.6, 0.97}) {
            fixtures::write_file(at, bytes.substr(0, static_cast<std::size_t>(bytes.size() * part)));
            EXPECT_EQ(media_wholeness(at.string()), Wholeness::Incomplete) << format.name << " cut at " << part;
        }
    }
    // A bare six-byte GIF header is expected to pass as whole, and a missing file is unreadable,
    // not incomplete.
    fixtures::write_file(dir / "p.gif", "GIF89a");
    EXPECT_EQ(media_wholeness((dir / "p.gif").string()), Wholeness::Whole);
    EXPECT_EQ(media_wholeness((dir / "none.png").string()), Wholeness::Unreadable);
}

}  // namespace
}  // namespace mirrowdale::services
