// GET /api/app-update/check and GET /api/app-update/download.

#include "routes/app_update/mod.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "routes/prelude.hpp"
#include "state/app_state.hpp"

namespace mirrowdale::routes::app_update {
namespace {

constexpr std::string_view kApkName = "Mirrowdale.apk";

// Any stat failure counts as absent, a folder that may not be searched included. Symbolic links
// are followed, so a dangling one is absent too.
bool path_exists(const std::filesystem::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0;
}

asio::awaitable<http::Response> check_app_update(http::Request& req, state::AppState& state) {
    std::string platform = "android", current = "0.0.0";
    bool seen_platform = false, seen_version = false;
    for (const auto& [key, value] : req.query_pairs()) {
        // Stores the first value of a key and answers false for a second one, so
        // `platform=android&platform=ios` ends in a 400. Keys other than the two are ignored, even
        // when repeated.
        auto take = [&](bool& seen, std::string& into) -> bool {
            if (seen) return false;
            seen = true;
            into = value;
            return true;
        };
        if ((key == "platform" && !take(seen_platform, platform)) ||
            (key == "current_version" && !take(seen_version, current))) {
            co_return server::plain_refusal(
                400, fmt::format("Failed to deserialize query string: duplicate field `{}`", key));
        }
    }
    auto path = app_apk_path(state->libraries->primary()->root);
    // The platform test bears on `apk_available` alone; `update_available` compares versions
    // whatever the platform and whether or not a package exists. Without `current_version`,
    // "0.0.0" differs from "2.0.4", so it is true.
    const bool available = path && path_exists(*path) && platform == "android";
    co_return server::json_result_response(json{
        {"apk_available", available}, {"update_available", update_offered(current)}, {"version", kOfferedVersion}});
}

asio::awaitable<http::Response> download_app_apk(http::Request&, state::AppState& state) {
    auto path = app_apk_path(state->libraries->primary()->root);
    if (!path) co_return server::api_error_response(ApiError::not_found("No APK file found"));
    if (!path_exists(*path)) co_return server::api_error_response(ApiError::not_found("APK file not found"));
    int fd = ::open(path->c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        co_return server::api_error_response(ApiError::internal(fmt::format("IO error: {}", std::strerror(errno))));
    auto file = std::make_shared<http::OpenFile>(fd);
    // The size is read from the open descriptor rather than the path, so it belongs to the file
    // being sent even when the package is replaced after the existence check.
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        co_return server::api_error_response(ApiError::internal(fmt::format("IO error: {}", std::strerror(errno))));
    }
    http::Response response;
    response.status = 200;
    response.headers.set("content-type", "application/vnd.android.package-archive");
    response.headers.set("content-disposition", fmt::format("attachment; filename=\"{}\"", kApkName));
    response.body = http::FileRegion{std::move(file), 0, std::uint64_t(st.st_size)};
    co_return response;
}

}  // namespace

bool update_offered(std::string_view current) { return current != kOfferedVersion; }

std::optional<std::filesystem::path> app_apk_path(const std::filesystem::path& root) {
    std::filesystem::path parent = root.parent_path();
    // Rejects the bare root directory only. An empty `root` also equals its own empty root path,
    // and `has_root_path` lets it through to the current directory.
    if (root == root.root_path() && root.has_root_path()) return std::nullopt;
    // A relative `data` has an empty parent: run from /srv, it gives /srv/updates/Mirrowdale.apk.
    if (parent.empty()) parent = std::filesystem::current_path();
    auto first = parent / "updates" / kApkName;
    if (path_exists(first)) return first;
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec && exe.has_parent_path() && path_exists(exe.parent_path() / kApkName)) return exe.parent_path() / kApkName;
    // Neither place holds the package, yet the first is still returned, so callers must test that
    // it exists.
    return first;
}

void register_app_update_routes(server::Router& router) {
    router.get("/api/app-update/check", check_app_update);
    router.get("/api/app-update/download", download_app_apk);
}

}  // namespace mirrowdale::routes::app_update
