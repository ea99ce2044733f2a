// Adjustment previews through the real server: render, fetch and delete; the token rule that
// keeps every name inside the cache folder; a preview that no longer fits its image; and the
// bound on the cache (one preview per image).

#include "routes/images/editing/editing_fixture.hpp"
#include "services/import/content_hash.hpp"
#include "services/media/image_decoding.hpp"

namespace mirrowdale::testing {
namespace {

namespace fs = std::filesystem;

// Shared steps for the preview tests. The calls go over HTTP to the fixture's server, while the
// cache folder is read straight from disk, so a test can compare what the server answers with what
// it left behind.
class PreviewRoute : public EditingRoute {
protected:
    // Posts the adjustments and returns the parsed reply. A status other than 200 is recorded as a
    // failure but does not end the test, since a fatal assertion cannot be used in a function that
    // returns a value.
    nlohmann::json render(std::int64_t image, nlohmann::json body) {
        auto reply =
            send_json(server.port(), "POST", fmt::format("/api/images/{}/preview-adjust{}", image, location()), body);
        EXPECT_EQ(reply.status, 200u) << reply.body;
        return reply_json(reply);
    }
    fs::path cache() const { return lib.library().root / "preview_cache"; }
    // Counts by extension alone, so a hidden name such as ".x.webp" counts too. The folder must
    // exist, because the iterator throws otherwise.
    std::size_t previews() const {
        std::size_t n = 0;
        for (auto& e : fs::directory_iterator(cache())) n += e.path().extension() == ".webp";
        return n;
    }
};

TEST_F(PreviewRoute, RenderFetchAndDelete) {
    auto image = import_picture("a.png");
    auto bytes = read_file(path_of(image));
    auto answer = render(image, {{"brightness", 30}});
    // Only brightness was sent; the adjustments left out come back as 0.
    EXPECT_EQ(answer["adjustments"], (nlohmann::json{{"brightness", 30}, {"contrast", 0}, {"gamma", 0}}));
    EXPECT_EQ(answer["source_file_hash"], lib.hash_of(dir, image));
    auto url = answer["preview_url"].get<std::string>();
    EXPECT_NE(url.find(lib.library().uuid), std::string::npos);

    // The URL already has a query, so a further parameter is appended with "&", and it must not
    // disturb the lookup.
    auto got = http_get(server.port(), url + "&token=ignored");
    ASSERT_EQ(got.status, 200u) << got.body;
    EXPECT_EQ(got.header("content-type"), "image/webp");
    // The decoder reads from a path, so the body is written to disk first.
    auto saved = lib.folder("photos") / "fetched.webp";
    write_file(saved, got.body);
    auto decoded = services::decode_image_file(saved);
    ASSERT_TRUE(decoded) << decoded.error();
    EXPECT_EQ(decoded->width(), 64);
    EXPECT_TRUE(read_file(path_of(image)) == bytes) << "the image is untouched";
    EXPECT_EQ(hidden_files(cache()), std::vector<std::string>{});

    auto gone = [&](const std::string& target) { return http_call(server.port(), make_call("DELETE", target)); };
    // Deleting is repeatable: the first call removes one preview, the second finds none and still
    // answers with a count.
    EXPECT_EQ(reply_json(gone(url)), (nlohmann::json{{"deleted", 1}}));
    EXPECT_EQ(reply_json(gone(url)), (nlohmann::json{{"deleted", 0}}));
    EXPECT_EQ(detail_of(http_get(server.port(), url)), "No matching preview found");
}

TEST_F(PreviewRoute, TokensThatCouldLeaveTheFolderAreRefused) {
    auto image = import_picture("a.png");
    // Complete but for the adjustment hash, which each case appends.
    auto base = fmt::format("/api/images/{}/preview{}&source_file_hash={}&preview_key=k", image, location(),
                            lib.hash_of(dir, image));
    struct Case {
        std::string adjustment_hash;
        std::string detail;
    };
    // "%2F" is an encoded slash, and a dot is refused even without one. The last two cases mark
    // the length limit: 129 characters are invalid, while 128 pass the check and reach the lookup,
    // which finds nothing.
    const Case cases[] = {{"..%2F..%2Fx", "Invalid adjustment hash"},
                          {"a.b", "Invalid adjustment hash"},
                          {std::string(129, 'a'), "Invalid adjustment hash"},
                          {std::string(128, 'a'), "No matching preview found"}};
    for (const auto& c : cases)
        EXPECT_EQ(detail_of(http_get(server.port(), base + "&adjustment_hash=" + c.adjustment_hash)), c.detail)
            << c.adjustment_hash;
}

TEST_F(PreviewRoute, APreviewOfAnEarlierContentIsNoLongerServed) {
    auto image = import_picture("a.png");
    auto url = render(image, {{"gamma", 20}})["preview_url"].get<std::string>();
    // Adjusting rewrites the image, so the hash carried in the earlier preview's URL no longer
    // matches.
    auto adjusted = send_json(server.port(), "POST", fmt::format("/api/images/{}/adjust{}", image, location()),
                              {{"contrast", 20}, {"expected_file_hash", lib.hash_of(dir, image)}});
    ASSERT_EQ(adjusted.status, 200u) << adjusted.body;
    EXPECT_EQ(detail_of(http_get(server.port(), url)), "Preview source is no longer current");
    // The outdated preview is refused on fetch but can still be deleted through the same URL.
    EXPECT_EQ(reply_json(http_call(server.port(), make_call("DELETE", url))), (nlohmann::json{{"deleted", 1}}));
}

TEST_F(PreviewRoute, TheCacheKeepsOnlyTheNewestPreviewOfEachImage) {
    auto a = import_picture("a.png"), b = import_picture("b.png");
    auto first = render(a, {{"brightness", 10}});
    render(a, {{"brightness", 10}});
    auto last = render(a, {{"brightness", 20}});
    render(b, {{"contrast", 5}});
    // Four renders leave two files: one for a, whose last render replaced the earlier ones, and
    // one for b.
    EXPECT_EQ(previews(), 2u);
    EXPECT_EQ(http_get(server.port(), first["preview_url"].get<std::string>()).status, 404u);
    EXPECT_EQ(http_get(server.port(), last["preview_url"].get<std::string>()).status, 200u);
}

TEST_F(PreviewRoute, AFileThatIsNoImageLeavesNothingBehind) {
    auto image = import_picture("a.png");
    write_file(path_of(image), "not a picture any more");
    // The stored hash is brought in line with the new bytes, so the failure below comes from
    // opening the image and not from a hash mismatch.
    lib.exec(dir, fmt::format("UPDATE images SET file_hash = '{}' WHERE id = {}",
                              *services::fast_file_hash(path_of(image)), image));
    // Sent directly because render() expects a 200.
    auto reply = send_json(server.port(), "POST", fmt::format("/api/images/{}/preview-adjust{}", image, location()),
                           {{"brightness", 5}});
    EXPECT_EQ(reply.status, 500u);
    EXPECT_TRUE(detail_of(reply).starts_with("Failed to open image: ")) << reply.body;
    // Neither a hidden file nor a finished preview may remain after the failure.
    EXPECT_EQ(hidden_files(cache()), std::vector<std::string>{});
    EXPECT_EQ(previews(), 0u);
}

}  // namespace
}  // namespace mirrowdale::testing
