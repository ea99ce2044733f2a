#pragma once
// How the routes reach the add-on manager: whether an add-on is installed and running,
// installing, starting and stopping one, and its loopback address.  The routes ask through this
// seam of their state only; until operations are installed on it every add-on reads as not
// installed and not running, installing one fails with `kNoAddonManager`, and no add-on has an
// address.  Each state has its own, so two servers in one process never answer for each other.

#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace mirrowdale::state {

inline constexpr std::string_view kNoAddonManager = "Add-on manager is not available";

struct AddonPresence {
    bool installed = false;
    bool running = false;
};

using AddonHeaders = std::vector<std::pair<std::string, std::string>>;

struct AddonOps {
    std::function<AddonPresence(std::string_view id)> presence;
    // Blocking: runs on the blocking pool.
    std::function<std::expected<void, std::string>(std::string_view id)> install;
    std::function<boost::asio::awaitable<std::expected<void, std::string>>(std::string id)> start;
    std::function<boost::asio::awaitable<std::expected<void, std::string>>(std::string id)> stop;
    // "http://127.0.0.1:{port}" of a running add-on.
    std::function<std::optional<std::string>(std::string_view id)> base_url;
    // The headers every request to the running add-on carries (its per-start token).
    std::function<AddonHeaders(std::string_view id)> headers;
};

class AddonSeam {
public:
    AddonSeam();

    // Replaces the operations; members left empty keep the "nothing installed" answers.  Set at
    // start (and by tests), before requests arrive; a call already under way keeps the ones it
    // began with.
    void install_addon_ops(AddonOps ops);

    AddonPresence addon_presence(std::string_view id) const;
    std::expected<void, std::string> install_addon(std::string_view id) const;
    boost::asio::awaitable<std::expected<void, std::string>> start_addon(std::string id) const;
    boost::asio::awaitable<std::expected<void, std::string>> stop_addon(std::string id) const;
    std::optional<std::string> addon_base_url(std::string_view id) const;
    AddonHeaders addon_headers(std::string_view id) const;

private:
    std::shared_ptr<const AddonOps> current() const;

    mutable std::mutex mutex_;
    std::shared_ptr<const AddonOps> ops_;
};

}  // namespace mirrowdale::state
