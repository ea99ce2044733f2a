#include "routes/svp_web/yt_dlp.hpp"

#include <mutex>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "server/auth/client_zone.hpp"
#include "util/subprocess.hpp"

namespace mirrowdale::routes::svp_web {

namespace {

std::mutex& program_mutex() {
    static std::mutex mutex;
    return mutex;
}

std::string& program_slot() {
    static std::string program = "yt-dlp";
    return program;
}

constexpr std::chrono::seconds kVersionTimeLimit{30};

bool is_true(const util::json& value, std::string_view key) {
    auto it = value.find(std::string(key));
    return it != value.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

std::string yt_dlp_program() {
    std::lock_guard lock(program_mutex());
    return program_slot();
}

void set_yt_dlp_program(std::string program) {
    std::lock_guard lock(program_mutex());
    program_slot() = std::move(program);
}

bool yt_dlp_available() {
    util::RunOptions options;
    options.spawn.argv = {yt_dlp_program(), "--version"};
    options.timeout = kVersionTimeLimit;
    auto ran = util::run(options);
    return ran && ran->success();
}

util::ApiResult<void> check_public_web_address(std::string_view url) {
    using util::ApiError;
    std::string_view rest;
    if (url.starts_with("https://"))
        rest = url.substr(8);
    else if (url.starts_with("http://"))
        rest = url.substr(7);
    else
        return std::unexpected(ApiError::bad_request("Only http and https addresses can be played"));
    std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    std::string host;
    if (authority.starts_with('[')) {
        auto close = authority.find(']');
        if (close == std::string_view::npos)
            return std::unexpected(ApiError::bad_request("The address has no valid host"));
        host = authority.substr(1, close - 1);
    } else {
        host = authority.substr(0, authority.find(':'));
    }
    if (host.empty()) return std::unexpected(ApiError::bad_request("The address has no valid host"));

    boost::asio::io_context context;
    boost::asio::ip::tcp::resolver resolver(context);
    boost::system::error_code ec;
    auto found = resolver.resolve(host, "", ec);
    if (ec || found.empty())
        return std::unexpected(ApiError::bad_request(fmt::format("Cannot resolve host '{}'", host)));
    for (const auto& entry : found) {
        if (server::classify_client_zone(entry.endpoint().address()) != server::ClientZone::Public)
            return std::unexpected(
                ApiError::bad_request("Addresses on this machine or the local network cannot be played"));
    }
    return {};
}

DrmVerdict drm_verdict(const util::json& metadata) {
    DrmVerdict verdict;
    if (!metadata.is_object()) return verdict;
    verdict.drm = metadata.contains("drm_style") || is_true(metadata, "drm") || is_true(metadata, "_has_drm");
    auto status = metadata.find("live_status");
    verdict.live = is_true(metadata, "is_live") ||
                   (status != metadata.end() && status->is_string() &&
                    (status->get<std::string>() == "is_live" || status->get<std::string>() == "is_upcoming"));
    if (auto title = metadata.find("title"); title != metadata.end() && title->is_string())
        verdict.title = title->get<std::string>();
    return verdict;
}

bool mentions_drm(std::string_view error_text) {
    return error_text.find("DRM") != std::string_view::npos || error_text.find("drm") != std::string_view::npos;
}

}  // namespace mirrowdale::routes::svp_web
