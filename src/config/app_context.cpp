/*
 * Assembles the configuration record that the shell starts from, parsing the version and composing
 * the content-security policy on the way. The policy is held as a list of directives and becomes
 * text only in the last step, so that a page's script hashes can still be added to script-src. The
 * finished record points to the icon, asset and permission tables, and its copies share them.
 */
#include "config/app_context.hpp"

#include <charconv>
#include <stdexcept>

#include <fmt/format.h>

namespace mirrowdale::config {

namespace {

struct Directive {
    const char* name;
    std::vector<std::string> sources;
};

std::vector<Directive> policy_directives() {
    // A scheme source in a policy ends with a colon, so "asset" becomes "asset:".
    const std::string asset = fmt::format("{}:", kAssetScheme);
    return {
        {"default-src", {"'self'"}},
        {"img-src", {"'self'", asset, kAssetHttpsOrigin, "data:", "blob:", "http:", "https:"}},
        {"media-src", {"'self'", asset, kAssetHttpsOrigin, "blob:", "http:", "https:"}},
        {"connect-src", {"'self'", "http:", "https:", "ws:", "wss:"}},
        {"style-src", {"'self'", "'unsafe-inline'"}},
        {"script-src", {"'self'"}},
        // hls.js runs its demuxer in a worker made from a blob.
        {"worker-src", {"'self'", "blob:"}},
        {"object-src", {"'none'"}},
        {"base-uri", {"'self'"}},
        {"frame-ancestors", {"'none'"}},
    };
}

// Joins the directives with "; " and their sources with spaces, as in "object-src 'none'; base-uri
// 'self'".
std::string render(const std::vector<Directive>& directives) {
    std::string out;
    for (const auto& d : directives) {
        if (!out.empty()) out += "; ";
        out += d.name;
        for (const auto& s : d.sources) out += " " + s;
    }
    return out;
}

// Takes plain decimal digits that fill the whole text: "0" and "10" pass, while "", "01", "1a" and
// a value beyond 64 bits fail.
bool parse_number(std::string_view text, std::uint64_t& out) {
    if (text.empty() || (text.size() > 1 && text.front() == '0')) return false;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc() && ptr == text.data() + text.size();
}

}  // namespace

std::optional<SemVer> parse_semver(const std::string& text) {
    SemVer v;
    std::string_view rest = text;
    // The build part is cut off first because it may contain a hyphen: in "1.2.3+a-b" that hyphen
    // must not start a pre-release.
    if (auto plus = rest.find('+'); plus != std::string_view::npos) {
        v.build = std::string(rest.substr(plus + 1));
        if (v.build.empty()) return std::nullopt;
        rest = rest.substr(0, plus);
    }
    if (auto dash = rest.find('-'); dash != std::string_view::npos) {
        v.pre_release = std::string(rest.substr(dash + 1));
        if (v.pre_release.empty()) return std::nullopt;
        rest = rest.substr(0, dash);
    }
    std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
    for (int i = 0; i < 3; ++i) {
        auto dot = rest.find('.');
        if ((i < 2) == (dot == std::string_view::npos)) return std::nullopt;
        if (!parse_number(rest.substr(0, dot), *parts[i])) return std::nullopt;
        rest = i < 2 ? rest.substr(dot + 1) : std::string_view{};
    }
    return v;
}

std::string content_security_policy() { return render(policy_directives()); }

std::string content_security_policy_with(const std::vector<std::string>& hashes) {
    // A fresh list for each call keeps one page's hashes out of another page's policy.
    auto directives = policy_directives();
    for (auto& d : directives)
        if (std::string_view(d.name) == "script-src") d.sources.insert(d.sources.end(), hashes.begin(), hashes.end());
    return render(directives);
}

// The result points into `windows`, so adding or removing windows can invalidate it.
const WindowSpec* AppContext::window(const std::string& label) const {
    for (const auto& w : windows)
        if (w.label == label) return &w;
    return nullptr;
}

AppContext generate_context() {
    // Static because the record keeps only a pointer to the table, which must stay valid after
    // this function returns.
    static const GrantTable permissions = build_grant_table();
    const std::string version = "2.0.4";
    auto semver = parse_semver(version);
    if (!semver) throw std::runtime_error("the application version does not parse");

    AppContext ctx;
    ctx.identifier = "com.mirrowdale.app";
    ctx.product_name = "Mirrowdale";
    ctx.version = version;
    WindowSpec main;
    main.label = "main";
    main.url = "index.html";
    main.title = "Mirrowdale";
    main.width = 1280;
    main.height = 800;
    main.min_width = 800;
    main.min_height = 600;
    ctx.windows.push_back(main);
    ctx.content_security_policy = content_security_policy();
    ctx.dev = {"http://localhost:5210/", "../frontend/dist"};
    ctx.icon_files = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                      "icons/icon.ico"};
    ctx.licence = "MIT";
    ctx.licence_file = "../LICENSE";
    ctx.package = {"Mirrowdale", *semver, "Local image library with automatic tagging", "mirrowdale"};
    ctx.default_window_icon = &default_window_icon();
    ctx.assets = &EmbeddedAssets::built_in();
    ctx.permissions = &permissions;
    return ctx;
}

}  // namespace mirrowdale::config
