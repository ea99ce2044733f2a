/*
 * These tests pin the values the application is built with: identity, main window, content
 * security policy and window icon, along with the version parser. The context is generated in
 * memory and read back field by field, so a changed setting shows up here. The policy is checked
 * once as a whole and once with page hashes added, and the icon is checked by single pixels of its
 * raw bytes.
 */
#include "config/app_context.hpp"

#include <gtest/gtest.h>

namespace mirrowdale::config {
namespace {

TEST(AppContext, IdentityWindowAndPolicy) {
    AppContext ctx = generate_context();
    EXPECT_EQ(ctx.identifier, "com.mirrowdale.app");
    EXPECT_EQ(ctx.product_name, "Mirrowdale");
    EXPECT_EQ(ctx.version, "2.0.4");
    EXPECT_EQ(ctx.package.version.major, 2u);
    EXPECT_EQ(ctx.package.version.minor, 0u);
    EXPECT_EQ(ctx.package.version.patch, 4u);
    EXPECT_EQ(ctx.package.crate_name, "mirrowdale");
    EXPECT_EQ(ctx.package.description, "Local image library with automatic tagging");

    ASSERT_EQ(ctx.windows.size(), 1u);
    const WindowSpec* main = ctx.window("main");
    ASSERT_NE(main, nullptr);
    EXPECT_EQ(main->title, "Mirrowdale");
    EXPECT_EQ(main->url, "index.html");
    EXPECT_EQ(std::pair(main->width, main->height), std::pair(1280, 800));
    EXPECT_EQ(std::pair(main->min_width, main->min_height), std::pair(800, 600));
    EXPECT_FALSE(main->decorations);
    EXPECT_TRUE(main->transparent);
    EXPECT_TRUE(main->centered);
    EXPECT_TRUE(main->visible);
    EXPECT_FALSE(main->zoom_hotkeys_enabled);
    // An unknown label gives null, not the main window.
    EXPECT_EQ(ctx.window("other"), nullptr);

    // The whole text is compared, so a directive that is added, dropped or moved fails the test.
    EXPECT_EQ(ctx.content_security_policy,
              "default-src 'self'; img-src 'self' asset: https://asset.localhost data: blob: http: https:; "
              "media-src 'self' asset: https://asset.localhost blob: http: https:; "
              "connect-src 'self' http: https: ws: wss:; style-src 'self' 'unsafe-inline'; script-src 'self'; "
              "worker-src 'self' blob:; object-src 'none'; base-uri 'self'; frame-ancestors 'none'");
    ASSERT_NE(ctx.assets, nullptr);
    ASSERT_NE(ctx.permissions, nullptr);
}

TEST(AppContext, PageHashesGoIntoScriptSrcOnly) {
    auto policy = content_security_policy_with({"'sha256-AAA='", "'sha256-BBB='"});
    EXPECT_NE(policy.find("; script-src 'self' 'sha256-AAA=' 'sha256-BBB='; worker-src"), std::string::npos);
    // The first "sha256" in the policy lies one character after the opening quote of the first
    // hash, so no directive before script-src, such as style-src, received one.
    EXPECT_EQ(policy.find("sha256"), policy.find("'sha256-AAA='") + 1);
}

TEST(AppContext, DefaultWindowIconIsRgbaWithTransparentCorners) {
    const auto& icon = default_window_icon();
    // 32 by 32 pixels of 4 bytes make 4096.
    ASSERT_EQ(icon.size(), 4096u);
    // Rows are stored one after another, with alpha as the fourth byte of a pixel: (16, 16) is at
    // (16 * 32 + 16) * 4 + 3 = 2115.
    auto alpha = [&](int x, int y) { return icon[(y * 32 + x) * 4 + 3]; };
    EXPECT_EQ(alpha(0, 0), 0);
    EXPECT_EQ(alpha(31, 31), 0);
    EXPECT_EQ(alpha(16, 16), 255);
    // The frame is green, the background dark grey.
    const auto* frame = &icon[(6 * 32 + 16) * 4];
    EXPECT_GT(frame[1], 200);
    const auto* background = &icon[(2 * 32 + 16) * 4];
    EXPECT_EQ(background[0], 0x1e);
}

TEST(SemVer, ParsesOnlyThreeNumbersWithOptionalParts) {
    auto v = parse_semver("1.22.333-rc.1+build.5");
    ASSERT_TRUE(v);
    EXPECT_EQ(v->major, 1u);
    EXPECT_EQ(v->minor, 22u);
    EXPECT_EQ(v->patch, 333u);
    EXPECT_EQ(v->pre_release, "rc.1");
    EXPECT_EQ(v->build, "build.5");
    // The refused forms include too few or too many numbers, a leading zero, an empty number, a
    // sign, and a "-" or "+" with nothing after it.
    for (const char* bad : {"", "1.2", "1.2.3.4", "01.2.3", "a.b.c", "1.2.3-", "1.2.3+", "1..3", "-1.2.3"})
        EXPECT_FALSE(parse_semver(bad)) << bad;
}

}  // namespace
}  // namespace mirrowdale::config
