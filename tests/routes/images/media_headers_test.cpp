// Every answer that carries library media keeps the browser from running it: nosniff and a
// sandboxing policy everywhere, and anything that is not a raster image, audio or video saved as
// a download. Through the real server, on each route that serves media bytes.

#include <gtest/gtest.h>

#include <fstream>

#include "direct_file/tokens.hpp"
#include "routes/images/media_library.hpp"
#include "server/media_headers.hpp"
#include "support/running_server.hpp"

namespace mirrowdale::testing {
namespace {

// Fetches media over HTTP from a running server and compares the protective headers of each reply
// with what its type calls for. One imported picture supplies the file, range and thumbnail
// requests, while two files in a separate temporary folder go through the direct-file route. This
// helper holds the shared expectations; its last argument only labels failures. The final test
// checks the type decision alone, without a server.
void expect_media_headers(const HttpReply& reply, bool attachment, const std::string& what) {
    EXPECT_EQ(reply.header("x-content-type-options"), "nosniff") << what;
    EXPECT_EQ(reply.header("content-security-policy"), "default-src 'none'; sandbox") << what;
    if (attachment)
        EXPECT_EQ(reply.header("content-disposition"), "attachment") << what;
    else
        EXPECT_FALSE(reply.header("content-disposition")) << what;
}

TEST(MediaHeaders, OnEveryRouteThatServesMedia) {
    RunningServer server;
    MediaLibrary lib(server.state());
    auto dir = lib.add_directory("photos");
    auto picture = lib.folder("photos") / "a.png";
    make_picture(picture);
    auto image = lib.import(picture, dir);
    auto hash = lib.hash_of(dir, image);
    auto thumbnail = lib.thumbnail(hash);
    // The static URL below is built from this path, so a thumbnail that was not written stops the
    // test here rather than showing up as a failed request.
    ASSERT_TRUE(std::filesystem::is_regular_file(thumbnail));
    // The URL is the thumbnail's path relative to the data directory, which the next check
    // requires to lie below /thumbnails/.
    auto thumbnail_url = "/" + std::filesystem::relative(thumbnail, server.data_dir()).string();
    ASSERT_TRUE(thumbnail_url.starts_with("/thumbnails/")) << thumbnail_url;

    TempDir media("mirrowdale-direct");
    std::ofstream(media / "clip.mkv", std::ios::binary) << "\x1a\x45\xdf\xa3";
    std::ofstream(media / "page.svg", std::ios::binary) << "<svg><script>alert(1)</script></svg>";

    struct Case {
        std::string target;
        HeaderList headers;
        unsigned status;
        bool attachment;
    };
    // The range request answers 206, which shows that partial replies carry the same headers as
    // whole ones.
    const std::vector<Case> cases = {
        {fmt::format("/api/images/{}/file{}", image, MediaLibrary::query(dir, hash)), {}, 200, false},
        {fmt::format("/api/images/{}/file{}", image, MediaLibrary::query(dir, hash)), {{"range", "bytes=0-9"}}, 206, false},
        {fmt::format("/api/images/{}/thumbnail{}", image, MediaLibrary::query(dir, hash)), {}, 200, false},
        {thumbnail_url, {}, 200, false},
    };
    for (const auto& c : cases) {
        auto reply = http_get(server.port(), c.target, c.headers);
        EXPECT_EQ(reply.status, c.status) << c.target << " " << reply.body;
        expect_media_headers(reply, c.attachment, c.target);
    }
    // One direct file is current at a time: a video is shown, a page with script only saved.
    auto clip = server.state()->direct_files->register_path((media / "clip.mkv").string());
    auto video = http_get(server.port(), "/api/direct-files/" + clip);
    EXPECT_EQ(video.status, 200u);
    expect_media_headers(video, false, "direct video");
    // Registered only after the clip has been fetched, because a new registration takes the place
    // of the current file.
    auto page = server.state()->direct_files->register_path((media / "page.svg").string());
    auto svg = http_get(server.port(), "/api/direct-files/" + page);
    EXPECT_EQ(svg.status, 200u);
    // The SVG keeps its real type; it is the attachment header that stops it from being shown in
    // place.
    EXPECT_EQ(svg.header("content-type"), "image/svg+xml");
    expect_media_headers(svg, true, "direct svg");
}

TEST(MediaHeaders, OnlyRasterImagesAudioAndVideoAreShownInPlace) {
    struct Case {
        std::string_view type;
        bool inert;
    };
    // Case and parameters must not change the answer: "IMAGE/JPEG" is accepted and "Image/SVG+XML;
    // charset=utf-8" is still refused. A prefix alone is not enough either, as "image/" without a
    // subtype is refused.
    const Case cases[] = {
        {"image/png", true},       {"image/webp", true},          {"IMAGE/JPEG", true},
        {"video/mp4", true},       {"video/x-matroska", true},    {"audio/mpeg", true},
        {"image/svg+xml", false},  {"Image/SVG+XML; charset=utf-8", false},
        {"text/html", false},      {"application/octet-stream", false},
        {"text/xml", false},       {"image/", false},             {"", false},
        {"application/xhtml+xml", false},
    };
    for (const auto& c : cases) EXPECT_EQ(server::is_inert_media_type(c.type), c.inert) << c.type;
}

}  // namespace
}  // namespace mirrowdale::testing
