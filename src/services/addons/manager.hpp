#pragma once
// `AddonManager`: the run-time state of every catalogue add-on, and the operations that install,
// start, supervise, stop, repair and remove them.  One per process, owned by the application state.
//
// What it promises:
// - every status change happens under the runtime map's lock, which is never held across a wait;
// - a sidecar is started only on a port that binds, with a fresh random access token that every
//   request to it must carry (`addon_headers`); it is running only after a healthy answer;
// - a sidecar that exits on its own is reaped and its status becomes the error state saying so;
// - graceful shutdown waits for the starts and stops in progress, refuses new ones, kills every
//   sidecar's process group and leaves each add-on's `state.json` as it was.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "services/addons/catalogue.hpp"
#include "services/addons/status.hpp"
#include "services/lada/progress.hpp"
#include "services/lada/records.hpp"
#include "services/task_queue/addon_access.hpp"
#include "util/api_error.hpp"

namespace mirrowdale::services::addons {

// The header that carries a sidecar's access token, and the variable the sidecar reads it from.
inline constexpr std::string_view kTokenHeader = "x-mirrowdale-addon-token";
inline constexpr std::string_view kTokenVariable = "MIRROWDALE_ADDON_TOKEN";

struct ManagerOptions {
    std::chrono::milliseconds health_limit = std::chrono::seconds(30);
    std::chrono::milliseconds health_poll = std::chrono::milliseconds(250);
    // Ports by add-on id in place of the catalogue's (tests run several managers at once).
    std::map<std::string, std::uint16_t, std::less<>> port_overrides;
};

struct SidecarProcess;

// What a managed bundle's runtime record holds beside its status: its readiness and the progress
// of an installation in progress.  Replaced whole, under the runtime map's lock.
struct ManagedRuntime {
    AddonStatus status;
    std::optional<lada::LadaReadiness> readiness;
    std::optional<lada::InstallationProgress> installation_progress;
};

// A copy of one add-on's runtime record for the add-on view.
struct AddonSnapshot {
    AddonStatus status;
    bool installed = false;
};

class AddonManager final : public task_queue::AddonAccess {
public:
    explicit AddonManager(std::filesystem::path data_dir, ManagerOptions options = {});
    ~AddonManager() override;
    AddonManager(const AddonManager&) = delete;
    AddonManager& operator=(const AddonManager&) = delete;

    const std::filesystem::path& data_dir() const { return data_dir_; }
    std::filesystem::path addon_dir(std::string_view id) const;
    std::optional<std::uint16_t> port_of(const AddonDefinition& definition) const;

    // The file-system test of whether an add-on is installed, by its installation kind: every
    // route and screen reads this one answer.
    bool is_installed(const AddonDefinition& definition) const;
    // Nothing when the id has no runtime entry.
    std::optional<AddonStatus> status(std::string_view id) const;
    void set_addon_status(std::string_view id, AddonStatus status);
    void set_addon_error(std::string_view id, std::string message) { set_addon_status(id, AddonStatus::error(std::move(message))); }

    // The queue's view: status, loopback address of a running add-on and the headers its requests
    // carry.
    task_queue::AddonRunState addon_status(std::string_view id) const override;
    std::optional<std::string> addon_base_url(std::string_view id) const override;
    std::vector<std::pair<std::string, std::string>> addon_headers(std::string_view id) const override;

    // Starts the sidecar and returns once it answers its health check (or the start failed).
    boost::asio::awaitable<std::expected<void, std::string>> start_addon(std::string id);
    // Kills the sidecar's process group and waits up to 5 s for it to end.
    boost::asio::awaitable<std::expected<void, std::string>> stop_addon(std::string id, bool repair_mode);
    // Marks the add-on repairing; answers whether it was running.
    std::expected<bool, std::string> begin_addon_repair(std::string_view id);

    // Blocking: run on the blocking pool.
    std::expected<void, std::string> install_addon(std::string_view id);
    std::expected<void, std::string> repair_addon_sources(std::string_view id);
    util::ApiResult<void> uninstall_addon(std::string_view id);

    // Starts, one after the other, the add-ons whose `state.json` says enabled; answers how many ran.
    boost::asio::awaitable<int> resume_enabled_addons();
    // Graceful shutdown's step: blocking.
    void stop_all_addons();

    // The runtime record of an add-on with its readiness and installation progress (nothing when
    // the id has no entry); `update_managed_runtime` changes it under the runtime map's lock and
    // answers whether the entry exists.
    std::optional<ManagedRuntime> managed_runtime(std::string_view id) const;
    bool update_managed_runtime(std::string_view id, const std::function<void(ManagedRuntime&)>& change);
    // One restoration add-on operation (verification or installation) at a time: only ever tried.
    std::mutex& lada_operation_lock() { return lada_operation_; }
    std::atomic<bool>& lada_cancel_flag() { return lada_cancel_; }
    bool shutting_down() const { return shutting_down_.load(); }

    // The `state.json` record: nothing when absent or unreadable.
    std::optional<bool> read_enabled(std::string_view id) const;
    void write_addon_state_file(std::string_view id, bool enabled) const;

private:
    struct Runtime {
        AddonStatus status;
        std::shared_ptr<SidecarProcess> process;
        std::string token;
        std::optional<lada::LadaReadiness> readiness;
        std::optional<lada::InstallationProgress> installation_progress;
    };
    // Counts a start or stop in progress; graceful shutdown waits for none.
    class LifecycleTicket;

    std::expected<void, std::string> write_sources(std::string_view id, std::string_view failure_format) const;
    // Stands in the add-on's folder from before its environment is made until the install has
    // finished: an environment beside it is an install that failed or was cut short, not one
    // that can run.
    std::filesystem::path install_marker(std::string_view id) const { return addon_dir(id) / ".install-incomplete"; }
    boost::asio::awaitable<std::expected<void, std::string>> wait_healthy(std::string id, std::uint16_t port,
                                                                          std::shared_ptr<SidecarProcess> process,
                                                                          std::string token);
    void watch_exit(boost::asio::any_io_executor executor, std::string id, std::shared_ptr<SidecarProcess> process);
    void deploy_sources_for_start(std::string_view id) const;

    std::filesystem::path data_dir_;
    ManagerOptions options_;
    mutable std::mutex mutex_;  // guards runtimes_
    std::map<std::string, Runtime, std::less<>> runtimes_;
    std::atomic<bool> shutting_down_{false};
    std::mutex lada_operation_;
    std::atomic<bool> lada_cancel_{false};
    std::atomic<int> lifecycle_users_{0};
    // Exit watchers still running; the destructor waits for them, since they use the manager. Shared
    // with each watcher: one whose executor stops before it ends is destroyed later without being
    // resumed, and its count must still have somewhere to go.
    std::shared_ptr<std::atomic<int>> watchers_ = std::make_shared<std::atomic<int>>(0);
};

}  // namespace mirrowdale::services::addons
