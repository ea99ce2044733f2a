/*
 * These tests check the table of web files built into the program: unpacking, script hashes,
 * content types and the choice of file for a requested address. An exact lookup returns a stored
 * file or nothing, while serving also maps client-side routes to the page and nested addresses to
 * the file they end in. The hashes for a page combine those of the script files with those of its
 * inline scripts, and the last tests feed the Brotli and script helpers with input of their own.
 */
#include "config/embedded_assets.hpp"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "config/script_hashes.hpp"

namespace mirrowdale::config {
namespace {

// The table holds whatever the build found in frontend/dist (or our own page), so these tests
// check its rules against its own entries.
const EmbeddedAssets& table() { return EmbeddedAssets::built_in(); }

TEST(EmbeddedAssets, EveryEntryUnpacksAndScriptsAreAdmittedByHash) {
    auto paths = table().paths();
    ASSERT_FALSE(paths.empty());
    EXPECT_NE(std::find(paths.begin(), paths.end(), "/index.html"), paths.end());
    // A page that is not in the table has no inline scripts, so this gives just the hashes shared
    // by all pages.
    const auto global = table().hashes("/no-such-page.html");
    for (const auto& path : paths) {
        auto bytes = table().lookup(path);
        ASSERT_TRUE(bytes) << path;
        if (path.ends_with(".js")) {
            // The hash is taken over the unpacked bytes, because a browser hashes the script text
            // it ends up with.
            EXPECT_NE(std::find(global.begin(), global.end(), csp_sha256(*bytes)), global.end()) << path;
        }
    }
    const auto js = std::count_if(paths.begin(), paths.end(), [](const std::string& p) { return p.ends_with(".js"); });
    // Together with the search above, the equal count shows that the shared list holds no hash
    // beyond those of the script files.
    EXPECT_EQ(static_cast<long>(global.size()), js);
}

TEST(EmbeddedAssets, PageHashesAreTheGlobalOnesPlusItsInlineScripts) {
    auto page = table().lookup("/index.html");
    ASSERT_TRUE(page);
    auto hashes = table().hashes("/index.html");
    auto expected = table().hashes("/assets/none.js");
    // The lists are compared in order: shared hashes first, then the inline scripts as they stand
    // in the page.
    for (const auto& script : inline_scripts(*page)) expected.push_back(csp_sha256(script));
    EXPECT_EQ(hashes, expected);
}

TEST(EmbeddedAssets, RequestsFallBackToThePage) {
    auto index = table().lookup("/index.html");
    ASSERT_TRUE(index);
    // The root, the empty address, a name without extension, a deep route and a trailing slash all
    // lead to the page.
    for (const char* request : {"/index.html", "/", "", "/index", "/library/images/42", "/settings/"}) {
        auto served = table().serve(request);
        ASSERT_TRUE(served) << request;
        EXPECT_EQ(served->path, "/index.html") << request;
        EXPECT_EQ(served->bytes, *index);
        EXPECT_EQ(served->content_type, "text/html");
    }
    // A stored path is served as itself, so the fallback to the page does not hide a real file.
    for (const auto& path : table().paths()) {
        auto served = table().serve(path);
        ASSERT_TRUE(served);
        EXPECT_EQ(served->path, path);
    }
    // Unlike serve(), lookup() has no fallback.
    EXPECT_FALSE(table().lookup("/missing.js"));
}

// A page shown at a client-side route several segments deep asks for "./assets/…" and
// "./icon.png" relative to that route; each must get the file, never the page in its place.
TEST(EmbeddedAssets, NestedAddressesGetTheFilesThePageAsksFor) {
    for (const auto& path : table().paths()) {
        if (path == "/index.html") continue;
        // The route is put in front of the stored path: "/a/b/c" and "/icon.png" ask for
        // "/a/b/c/icon.png" and must get "/icon.png". The dot in "/watch/abc.def" must not make
        // that segment pass for a file.
        for (const char* route : {"/collections", "/settings", "/watch/abc.def", "/a/b/c"}) {
            auto served = table().serve(route + path);
            ASSERT_TRUE(served) << route << path;
            EXPECT_EQ(served->path, path) << route << path;
            EXPECT_EQ(served->content_type, content_type_for(path));
        }
    }
    // "abc.def" looks like a file name, yet it is a route and gets the page.
    for (const char* route : {"/settings/video", "/collections/1", "/watch/abc.def"}) {
        auto served = table().serve(route);
        ASSERT_TRUE(served) << route;
        EXPECT_EQ(served->path, "/index.html") << route;
    }
    // A script that is not in the table fails as a script would, at any depth.
    for (const char* missing : {"/assets/index-gone.js", "/collections/assets/index-gone.js", "/assets/"})
        EXPECT_FALSE(table().serve(missing)) << missing;
}

TEST(EmbeddedAssets, ContentTypesByExtension) {
    // Extensions match in either case, as .CSS and .JPG show, and only the last segment counts:
    // the dot in "/dir.d/file" gives no extension.
    const std::pair<const char*, const char*> cases[] = {
        {"/index.html", "text/html"},        {"/assets/index-Dv.js", "text/javascript"},
        {"/assets/index.CSS", "text/css"},   {"/icon.png", "image/png"},
        {"/vite.svg", "image/svg+xml"},      {"/clip.mp4", "video/mp4"},
        {"/a.webm", "video/webm"},           {"/photo.JPG", "image/jpeg"},
        {"/noext", "application/octet-stream"}, {"/dir.d/file", "application/octet-stream"},
    };
    for (const auto& [path, type] : cases) EXPECT_EQ(content_type_for(path), type) << path;
}

TEST(EmbeddedAssets, BrokenStreamIsNoFile) {
    EXPECT_FALSE(brotli_decompress("this is not brotli at all"));
    // One repeated letter packs into very little, so the unpacked text is many times longer than
    // its input and an output buffer sized from the input would not hold it.
    std::string text(300000, 'm');
    std::string stored(BrotliEncoderMaxCompressedSize(text.size()), '\0');
    // The encoder reads the buffer's capacity from `size` and writes the used length back. The
    // unused tail is cut off below so that the stream ends where its data does.
    size_t size = stored.size();
    ASSERT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
                                      reinterpret_cast<const uint8_t*>(text.data()), &size,
                                      reinterpret_cast<uint8_t*>(stored.data())));
    stored.resize(size);
    EXPECT_EQ(brotli_decompress(stored), text);
    // A stream that ends early is an error, not a shorter text.
    EXPECT_FALSE(brotli_decompress(stored.substr(0, stored.size() / 2)));
}

TEST(ScriptHashes, InlineScriptsOnly) {
    // An external script is left out, also when its src follows a newline and has no quotes. Tag
    // names match in either case, <scripts> is another element, and data-src does not count as
    // src.
    const std::string html =
        "<html><head><script type=\"module\" crossorigin src=\"./assets/index.js\"></script>"
        "<SCRIPT>window.a = 1;</SCRIPT><scripts>not one</scripts>"
        "<script data-src=\"x\">b()</script><script\nsrc=./x.js></script></head></html>";
    EXPECT_EQ(inline_scripts(html), (std::vector<std::string>{"window.a = 1;", "b()"}));
    // The digest of the empty text, as every CSP checker knows it.
    EXPECT_EQ(csp_sha256(""), "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='");
}

}  // namespace
}  // namespace mirrowdale::config
