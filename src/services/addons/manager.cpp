/*
 * Runs the add-on sidecars: Python servers on loopback ports whose status, process handle and
 * token sit in one table guarded by `mutex_`. A start claims the `Starting` state under the lock,
 * prepares files and spawns the child unlocked, records the handle, then polls `/health` until the
 * status can become `Running`. Since the lock is dropped during slow work, later steps look again
 * at the status, and often at whether the table still holds their own process, before changing
 * anything. Whoever moves the handle out of the table owns the ending, and the exit watcher and
 * health wait then stand back. The `enabled` flag in `state.json` carries the user's choice from
 * one run to the next.
 */
#include "services/addons/manager.hpp"

#include <openssl/rand.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "db/settings_store.hpp"
#include "services/addons/deployment.hpp"
#include "services/addons/log_target.hpp"
#include "services/addons/loopback_client.hpp"
#include "services/addons/process.hpp"
#include "services/addons/sidecar.hpp"
#include "services/lada/install.hpp"
#include "services/lada/readiness.hpp"
#include "util/atomic_file.hpp"
#include "util/json.hpp"
#include "util/json_body.hpp"
#include "util/log.hpp"
#include "util/runtime.hpp"

namespace mirrowdale::services::addons {

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using K = AddonStatus::Kind;
using Result = std::expected<void, std::string>;

// Gives nullopt when the file can't be opened or reading breaks off. An empty file gives an empty
// string: inserting nothing sets a fail bit on `text` only, and the check looks at `in`.
std::optional<std::string> read_text_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return text.str();
}

// Looks at the entry itself without following a symlink, so a dangling link counts as present. An
// error such as denied access to a parent folder counts as absent.
bool path_exists(const fs::path& path) {
    std::error_code ec;
    (void)fs::symlink_status(path, ec);
    return !ec;
}

// 32 random bytes become 64 hex digits; the `02x` format keeps the leading zero, so byte 10 gives
// `0a`. Without randomness the program stops rather than run a sidecar with a predictable token.
std::string random_token() {
    std::array<unsigned char, 32> bytes{};
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) std::abort();
    std::string hex;
    for (auto b : bytes) hex += fmt::format("{:02x}", b);
    return hex;
}

// Prefers the exit code over the signal: code 1 reads "exit code 1", and a child killed outright
// reads "signal 9".
std::string exit_text(const util::ExitStatus& status) {
    if (status.code) return fmt::format("exit code {}", *status.code);
    if (status.signal) return fmt::format("signal {}", *status.signal);
    return "unknown exit";
}

std::string shortest_number(double value) { return util::to_compact(util::json(value)); }

}  // namespace

// Registers a start or stop for graceful shutdown, which waits until none is left.
class AddonManager::LifecycleTicket {
public:
    explicit LifecycleTicket(std::atomic<int>& users) : users_(&users) { users_->fetch_add(1); }
    ~LifecycleTicket() { release(); }
    // Clearing `users_` makes a second release do nothing, so a start can let go early and the
    // destructor won't count down twice.
    void release() {
        if (users_) users_->fetch_sub(1);
        users_ = nullptr;
    }

private:
    std::atomic<int>* users_;
};

AddonManager::AddonManager(fs::path data_dir, ManagerOptions options)
    : data_dir_(std::move(data_dir)), options_(std::move(options)) {
    // Before anything reads the restoration add-on: put back or discard what an interrupted
    // activation left in the add-ons folder.
    if (auto recovered = lada::recover_interrupted_lada_deployment(data_dir_ / "addons"); !recovered)
        util::log::error(kLogTarget, "[AddonManager] Failed to recover interrupted LADA activation: {}",
                         recovered.error());
    // The starting status comes from disk alone, so nothing is `Running` yet, even if `state.json`
    // says enabled; `resume_enabled_addons` does the starting.
    for (const auto& definition : addon_catalogue()) {
        Runtime runtime;
        runtime.status = AddonStatus::of(is_installed(definition) ? K::Installed : K::NotInstalled);
        if (definition.id == "lada") runtime.readiness = lada::initial_lada_readiness(data_dir_);
        runtimes_.emplace(std::string(definition.id), std::move(runtime));
    }
    util::log::info(kLogTarget, "[AddonManager] Initialized with {} addons (data_dir: {})", runtimes_.size(),
                    data_dir_.string());
}

// Takes the handles out under the lock and kills outside it. A watcher that wakes afterwards finds
// its process gone from the table and records no crash. The wait of up to 10 seconds is there
// because watchers use `this` until their count drops; they need their executor running to get
// that far.
AddonManager::~AddonManager() {
    std::vector<std::shared_ptr<SidecarProcess>> running;
    {
        std::lock_guard lock(mutex_);
        for (auto& [id, runtime] : runtimes_)
            if (runtime.process) running.push_back(std::move(runtime.process));
    }
    for (auto& process : running) process->kill();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (watchers_->load() > 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

fs::path AddonManager::addon_dir(std::string_view id) const { return data_dir_ / "addons" / std::string(id); }

// An override replaces a catalogue port but can't give one to an add-on that has none.
std::optional<std::uint16_t> AddonManager::port_of(const AddonDefinition& definition) const {
    if (!definition.port) return std::nullopt;
    auto it = options_.port_overrides.find(definition.id);
    return it == options_.port_overrides.end() ? definition.port : std::optional<std::uint16_t>(it->second);
}

// Reads the disk on each call, so callers do it before taking `mutex_`. A virtual environment
// counts only once its install marker is gone: `venv` present with the marker still there is not
// installed.
bool AddonManager::is_installed(const AddonDefinition& definition) const {
    const fs::path folder = addon_dir(definition.id);
    switch (definition.installation) {
        case AddonInstallationKind::PythonVenv:
            return path_exists(folder / "venv") && !path_exists(install_marker(definition.id));
        case AddonInstallationKind::Builtin: return path_exists(folder / "installed.json");
        case AddonInstallationKind::ManagedBundle: {
            // A readable deployment record is what marks the bundle installed.
            return lada::read_lada_deployment(folder).has_value();
        }
    }
    return false;
}

std::optional<AddonStatus> AddonManager::status(std::string_view id) const {
    std::lock_guard lock(mutex_);
    auto it = runtimes_.find(id);
    if (it == runtimes_.end()) return std::nullopt;
    return it->second.status;
}

// Copies the three fields under one lock, so they belong to the same moment.
std::optional<ManagedRuntime> AddonManager::managed_runtime(std::string_view id) const {
    std::lock_guard lock(mutex_);
    auto it = runtimes_.find(id);
    if (it == runtimes_.end()) return std::nullopt;
    return ManagedRuntime{it->second.status, it->second.readiness, it->second.installation_progress};
}

// `change` edits a copy that is stored only after it returns; if it throws, the table stays as it
// was. It runs with `mutex_` held, so it must be quick and must not call back into methods that
// take the lock. The process handle and token are not within its reach.
bool AddonManager::update_managed_runtime(std::string_view id, const std::function<void(ManagedRuntime&)>& change) {
    std::lock_guard lock(mutex_);
    auto it = runtimes_.find(id);
    if (it == runtimes_.end()) return false;
    ManagedRuntime record{it->second.status, it->second.readiness, it->second.installation_progress};
    change(record);
    it->second.status = std::move(record.status);
    it->second.readiness = std::move(record.readiness);
    it->second.installation_progress = std::move(record.installation_progress);
    return true;
}

// Overwrites whatever status is there, without checking for a start or stop in progress; an
// unknown id is ignored.
void AddonManager::set_addon_status(std::string_view id, AddonStatus status) {
    std::lock_guard lock(mutex_);
    auto it = runtimes_.find(id);
    if (it != runtimes_.end()) it->second.status = std::move(status);
}

task_queue::AddonRunState AddonManager::addon_status(std::string_view id) const {
    auto current = status(id).value_or(AddonStatus{});
    return {current.is(K::Running), status_display(current)};
}

// Gives an address only while the add-on is `Running`, so during `Starting` callers get nothing
// although the port is already known.
std::optional<std::string> AddonManager::addon_base_url(std::string_view id) const {
    const auto* definition = find_addon(id);
    if (!definition) return std::nullopt;
    auto port = port_of(*definition);
    if (!port) return std::nullopt;
    auto current = status(id);
    if (!current || !current->is(K::Running)) return std::nullopt;
    return fmt::format("http://127.0.0.1:{}", *port);
}

// The token is stored as soon as the child is recorded, before it is healthy, and cleared together
// with the process handle. No token means no headers.
std::vector<std::pair<std::string, std::string>> AddonManager::addon_headers(std::string_view id) const {
    std::lock_guard lock(mutex_);
    auto it = runtimes_.find(id);
    if (it == runtimes_.end() || it->second.token.empty()) return {};
    return {{std::string(kTokenHeader), it->second.token}};
}

// Three answers: true, false, or nullopt when there is no usable record. A value of another type,
// such as `"enabled": 1`, counts as no record.
std::optional<bool> AddonManager::read_enabled(std::string_view id) const {
    auto text = read_text_file(addon_dir(id) / "state.json");
    if (!text) return std::nullopt;
    // A key given twice makes the record unreadable, as does anything but an object.
    auto parsed = util::read_json_value("application/json", *text);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    auto it = parsed->find("enabled");
    if (it == parsed->end() || !it->is_boolean()) return std::nullopt;
    return it->get<bool>();
}

// Failure is only logged, so a start or stop still succeeds when its choice couldn't be saved. The
// folder is not created here, since that would leave a folder behind for an add-on that has none.
void AddonManager::write_addon_state_file(std::string_view id, bool enabled) const {
    const fs::path folder = addon_dir(id);
    if (!path_exists(folder)) {
        util::log::warn(kLogTarget, "[AddonManager] Failed to write state file for '{}': {}", id,
                        "the add-on's folder does not exist");
        return;
    }
    // Doubled braces are fmt's escape for single ones, so the file holds an object with the one
    // key `enabled`. The atomic write keeps a reader from seeing half a record.
    auto written = util::write_file_atomic(folder / "state.json",
                                           fmt::format("{{\n  \"enabled\": {}\n}}", enabled ? "true" : "false"));
    if (!written) util::log::warn(kLogTarget, "[AddonManager] Failed to write state file for '{}': {}", id, written.error());
}

// Rewrites the built-in sources at each start, so edits made in the add-on's folder don't last. A
// file that fails to write is logged and the start goes on with what is on disk.
void AddonManager::deploy_sources_for_start(std::string_view id) const {
    const fs::path folder = addon_dir(id);
    for (const auto& file : builtin_sidecar_files(id)) {
        auto written = util::write_file_atomic(folder / std::string(file.name), file.text);
        if (!written)
            util::log::warn(kLogTarget, "[AddonManager] Failed to deploy {} for '{}': {}", file.name, id, written.error());
    }
}

// Add-ons other than `auto-tagger` get just the data directory. The tagger also gets its settings
// and the state of its installed packages, read at spawn time, so a changed setting takes effect
// at the next start.
std::vector<std::pair<std::string, std::string>> sidecar_environment(const AddonManager& manager, std::string_view id) {
    std::vector<std::pair<std::string, std::string>> env;
    env.emplace_back("MIRROWDALE_DATA_DIR", manager.data_dir().string());
    if (id != "auto-tagger") return env;
    const auto section = db::settings::get_settings_section(manager.data_dir(), "auto_tagger");
    // Falls back when the section is not an object, the key is missing or the value has another
    // type, so a malformed setting can't stop the start.
    auto text_of = [&](const std::string& key, std::string fallback) -> std::string {
        if (section.is_object() && section.contains(key) && section.at(key).is_string())
            return section.at(key).get_ref<const std::string&>();
        return fallback;
    };
    auto number_of = [&](const std::string& key, double fallback) -> double {
        if (section.is_object() && section.contains(key) && section.at(key).is_number())
            return section.at(key).get<double>();
        return fallback;
    };
    // With the default model and a data directory of `/srv/data`, the model folder becomes
    // `/srv/data/models/tagger/vit-v3`.
    const std::string model = text_of("model", "vit-v3");
    env.emplace_back("TAGGER_MODEL_DIR", (manager.data_dir() / "models" / "tagger" / model).string());
    env.emplace_back("TAGGER_MODEL", model);
    env.emplace_back("TAGGER_REQUESTED_DEVICE", text_of("device", "auto"));
    env.emplace_back("TAGGER_THRESHOLD", shortest_number(number_of("general_threshold", 0.35)));
    env.emplace_back("TAGGER_CHARACTER_THRESHOLD", shortest_number(number_of("character_threshold", 0.75)));
    const auto* definition = find_addon(id);
    // Read after `start_addon` has reconciled the dependencies, so the record reflects that step.
    // Without a record the installed revision is empty and the runtime is "unknown", while the
    // desired revision is still worked out from the package list.
    const auto record = read_dependency_deployment(manager.addon_dir(id));
    env.emplace_back("TAGGER_DEPLOYMENT_DESIRED", package_set_revision(addon_pip_packages(*definition)));
    env.emplace_back("TAGGER_DEPLOYMENT_INSTALLED", record ? record->installed_revision : "");
    env.emplace_back("TAGGER_DEPLOYMENT_RUNTIME", record ? record->runtime : "unknown");
    env.emplace_back("TAGGER_DEPLOYMENT_WARNING", record && record->warning ? *record->warning : "");
    return env;
}

// Succeeds only once the sidecar has answered its health check, or at once if it is already
// running. After `Starting` is set, each failure must either store an error through `fail` or find
// that someone else has changed the status; otherwise the add-on would stay in `Starting` and
// refuse further starts.
asio::awaitable<Result> AddonManager::start_addon(std::string id) {
    // The ticket comes before the flag is read, and `stop_all_addons` sets the flag before it
    // reads the count. So either this start sees the flag, or the shutdown sees the ticket and
    // waits for it.
    LifecycleTicket ticket(lifecycle_users_);
    if (shutting_down_.load()) co_return std::unexpected(std::string("Application shutdown is in progress"));
    const auto* definition = find_addon(id);
    if (!definition) co_return std::unexpected(fmt::format("Unknown addon: {}", id));
    if (definition->installation == AddonInstallationKind::ManagedBundle)
        co_return std::unexpected(fmt::format("Addon '{}' is started only for an owned playback session", id));
    if (definition->runtime == AddonRuntimeKind::Builtin)
        co_return std::unexpected(fmt::format("Addon '{}' does not require a sidecar", id));
    // Checked before locking, to keep file access out of the locked section.
    const bool installed = is_installed(*definition);
    {
        std::lock_guard lock(mutex_);
        auto it = runtimes_.find(id);
        if (it == runtimes_.end()) co_return std::unexpected(fmt::format("No state for addon '{}'", id));
        auto& status = it->second.status;
        // Checking and setting `Starting` under one lock lets just one of two simultaneous starts
        // through; the other is told the add-on is already changing state.
        if (status.changing()) co_return std::unexpected(fmt::format("Addon '{}' is already changing state", id));
        if (status.is(K::NotInstalled) || !installed)
            co_return std::unexpected(fmt::format("Addon '{}' is not installed", id));
        if (status.is(K::Running)) co_return Result{};
        status = AddonStatus::of(K::Starting);
    }
    // The first text goes into the add-on's status, the second to the caller. They may differ: the
    // status can say just "venv python not found" while the caller gets a full sentence.
    auto fail = [&](std::string status_text, std::string returned) -> Result {
        set_addon_error(id, std::move(status_text));
        return std::unexpected(std::move(returned));
    };
    const auto port = port_of(*definition);
    if (!port) std::abort();  // every sidecar row of the catalogue has a port

    const fs::path folder = addon_dir(id);
    const fs::path venv = folder / "venv";
    const fs::path python = venv_python(venv);
    // Runs on a blocking-pool thread, since it writes files and may install packages, which would
    // hold up the coroutine's executor. Its error is a pair in the order `fail` takes: status
    // text, then returned text.
    auto prepare = [this, id, folder, venv, python]() -> std::expected<void, std::pair<std::string, std::string>> {
        deploy_sources_for_start(id);
        if (!path_exists(python))
            return std::unexpected(std::pair{std::string("venv python not found"),
                                             std::string("Virtual environment python binary not found")});
        // Only the tagger has its interpreter and packages checked here; other add-ons are ready
        // once their sources are written and their Python binary exists.
        if (id != "auto-tagger") return {};
        if (auto checked = check_tagger_python(python.string()); !checked)
            return std::unexpected(
                std::pair{checked.error(), checked.error() + "; use Repair to recreate the managed environment"});
        if (auto ensured = ensure_tagger_dependencies(folder, venv, addon_pip_packages(*find_addon(id))); !ensured)
            return std::unexpected(std::pair{
                ensured.error(), fmt::format("Auto Tagger dependency reconciliation failed: {}", ensured.error())});
        return {};
    };
    auto prepared = co_await util::blocking(std::move(prepare));
    // Two layers of result: the outer one says whether the task ran at all, the inner one whether
    // the preparation succeeded. The inner one may be read only after the outer one has been
    // checked.
    if (!prepared) {
        std::string text = fmt::format("Dependency reconciliation task failed: {}", prepared.error());
        co_return fail(text, text);
    }
    if (!*prepared) co_return fail(std::move(prepared->error().first), std::move(prepared->error().second));

    // A port something else holds would leave our child unable to bind while the other program's
    // health answer made it look started.
    if (!loopback_port_free(*port)) {
        std::string text = fmt::format("Port {} is already in use by another program", *port);
        co_return fail(text, fmt::format("Failed to spawn addon sidecar: {}", text));
    }
    // A new token for each spawn, so one kept from an earlier run no longer matches.
    const std::string token = random_token();
    util::SpawnOptions spawn;
    // `app:app` names the object `app` in the module `app`, which Python finds because `-m` puts
    // the working directory on its search path; hence `working_dir` must be the add-on's folder.
    // The host and port must match those used by `addon_base_url` and the health probe.
    spawn.argv = {python.string(), "-m", "uvicorn", "app:app", "--port", std::to_string(*port), "--host", "127.0.0.1"};
    spawn.working_dir = folder;
    spawn.own_process_group = true;
    spawn.stdout_mode = util::Output::Pipe;
    spawn.stderr_mode = util::Output::Pipe;
    // Python buffers output in blocks when it writes to a pipe; this makes log lines arrive as
    // they are printed.
    spawn.env_set.emplace_back("PYTHONUNBUFFERED", "1");
    for (auto& pair : sidecar_environment(*this, id)) spawn.env_set.push_back(std::move(pair));
    spawn.env_set.emplace_back(std::string(kTokenVariable), token);
    util::log::info(kSidecarLogTarget, "[Addon] Spawning sidecar: {} -m uvicorn app:app --port {} (cwd: {})",
                    python.string(), *port, folder.string());
    // Spawned from a blocking-pool thread: the child's parent-death signal follows the thread that
    // started it, and those threads live as long as the program.
    auto launch = [spawn] { return util::spawn(spawn); };
    auto launched = co_await util::blocking(std::move(launch));
    if (!launched || !*launched) {
        std::string text = fmt::format("Failed to spawn addon sidecar: {}", launched ? launched->error() : launched.error());
        co_return fail(text, text);
    }
    // Shared by the table, the exit watcher and the health wait. The pointer also serves as
    // identity: comparing it with the table's tells whether this child is still the current one.
    auto process = std::make_shared<SidecarProcess>(std::move(**launched));
    auto executor = co_await asio::this_coro::executor;
    // Both pipes need a reader for as long as the child lives; a full pipe would block the child
    // on its next write.
    asio::co_spawn(executor, log_sidecar_output(id, "stdout", process->child.take_stdout()), asio::detached);
    asio::co_spawn(executor, log_sidecar_output(id, "stderr", process->child.take_stderr()), asio::detached);
    util::log::info(kSidecarLogTarget, "[Addon] Sidecar spawned with PID Some({})", process->child.pid());
    {
        std::unique_lock lock(mutex_);
        auto& runtime = runtimes_.at(id);
        // A stop may have changed the status while the child was being spawned. It found no handle
        // in the table, so the child must be killed here. The status is left alone, as it now
        // belongs to whoever changed it.
        if (!runtime.status.is(K::Starting)) {
            lock.unlock();
            process->kill();
            co_return std::unexpected(fmt::format("Addon '{}' start was cancelled", id));
        }
        runtime.process = process;
        runtime.token = token;
    }
    // Must come after the handle is recorded: from here `stop_all_addons` can find the child in
    // the table and kill it, so shutdown need not sit out the health wait. Released any earlier,
    // the child could be missed.
    ticket.release();
    watch_exit(executor, id, process);
    co_return co_await wait_healthy(id, *port, process, token);
}

// Probes until the sidecar answers with success, exits, or runs out of time. A stop meanwhile
// shows up as a changed status or a missing handle, and the caller is told that the start was
// cancelled.
asio::awaitable<Result> AddonManager::wait_healthy(std::string id, std::uint16_t port,
                                                   std::shared_ptr<SidecarProcess> process, std::string token) {
    const auto started = std::chrono::steady_clock::now();
    const auto limit = options_.health_limit;
    // Whole seconds, rounded down, and only for messages: a limit of 1500 ms reads "1s" but is
    // still applied in full.
    const std::string limit_text = fmt::format("{}s", std::chrono::duration_cast<std::chrono::seconds>(limit).count());
    // Gives up the handle and token only while the table still holds this process in `Starting`.
    // False means a stop got there first, and its status must not be overwritten with an error.
    auto take_if_ours = [&](std::optional<AddonStatus> status) -> bool {
        std::lock_guard lock(mutex_);
        auto& runtime = runtimes_.at(id);
        if (runtime.process != process || !runtime.status.is(K::Starting)) return false;
        runtime.process.reset();
        runtime.token.clear();
        if (status) runtime.status = std::move(*status);
        return true;
    };
    while (true) {
        // Tested between probes, so the wait can overrun: with a limit of 60 s, a probe begun at
        // 59.9 s may last until 61.9 s, and the poll pause follows before this test ends the wait.
        if (std::chrono::steady_clock::now() - started >= limit) {
            util::log::warn(kSidecarLogTarget, "[Addon] Port {} did not become healthy within {}", port, limit_text);
            process->kill();
            std::string message = fmt::format("Addon '{}' failed to become healthy within {}", id, limit_text);
            if (take_if_ours(AddonStatus::error(message))) co_return std::unexpected(message);
            co_return std::unexpected(fmt::format("Addon '{}' start was cancelled", id));
        }
        if (auto ended = process->poll()) {
            // Ended before it ever answered: no point waiting out the limit.
            std::string message = fmt::format("Addon '{}' exited before becoming healthy ({})", id, exit_text(*ended));
            if (take_if_ours(AddonStatus::error(message))) co_return std::unexpected(message);
            co_return std::unexpected(fmt::format("Addon '{}' start was cancelled", id));
        }
        LoopbackRequest probe;
        probe.base_url = fmt::format("http://127.0.0.1:{}", port);
        probe.target = "/health";
        probe.headers = {{std::string(kTokenHeader), token}};
        // Bounds one probe, so a sidecar that accepts the connection but doesn't answer can't use
        // up the whole wait. A refused connection or a status outside 200 to 299 just leads to
        // another try.
        probe.limit = std::chrono::seconds(2);
        auto answer = co_await loopback_request(std::move(probe));
        if (answer && answer->success()) {
            const auto elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
            util::log::info(kSidecarLogTarget, "[Addon] Port {} healthy after {}", port,
                            elapsed < 1 ? fmt::format("{:.3f}ms", elapsed * 1000) : fmt::format("{:.9f}s", elapsed));
            bool ours = false;
            {
                std::lock_guard lock(mutex_);
                auto& runtime = runtimes_.at(id);
                // The probe ran unlocked, so an answer may arrive after a stop; only a process
                // still in the table and still `Starting` may become `Running`.
                if (runtime.process == process && runtime.status.is(K::Starting)) {
                    runtime.status = AddonStatus::of(K::Running);
                    ours = true;
                }
            }
            if (ours) {
                // Written outside the lock and only after a healthy answer, so a failed start
                // leaves the earlier `enabled` value in place.
                write_addon_state_file(id, true);
                util::log::info(kLogTarget, "[AddonManager] Addon '{}' is running on port {}", id, port);
                co_return Result{};
            }
            process->kill();
            take_if_ours(std::nullopt);
            co_return std::unexpected(fmt::format("Addon '{}' start was cancelled", id));
        }
        co_await util::sleep_for(options_.health_poll);
    }
}

// Follows one child until it exits and turns an unexpected exit into an error status. It begins
// before the child is healthy; an exit during `Starting` is left for `wait_healthy` to report.
void AddonManager::watch_exit(asio::any_io_executor executor, std::string id, std::shared_ptr<SidecarProcess> process) {
    // `stream_descriptor` closes the descriptor it is given, so it gets a duplicate and the
    // process keeps its own. With no descriptor, -1 selects polling every 500 ms.
    const int fd = process->child.exit_fd() >= 0 ? ::dup(process->child.exit_fd()) : -1;
    // Counted before the coroutine is spawned, so the destructor also waits for a watcher that
    // hasn't run yet.
    watchers_->fetch_add(1);
    auto watch = [this, id, process, fd, count = watchers_]() -> asio::awaitable<void> {
        // Counts down on whichever path the coroutine ends. It must stay declared before the lock
        // below: locals are destroyed in reverse order, so `mutex_` is released before the count
        // tells the destructor that this watcher is finished. The counter is shared, so it doesn't
        // depend on the manager's lifetime.
        struct Done {
            std::shared_ptr<std::atomic<int>> count;
            ~Done() { count->fetch_sub(1); }
        } done{count};
        auto executor = co_await asio::this_coro::executor;
        if (fd >= 0) {
            asio::posix::stream_descriptor exit(executor, fd);
            co_await exit.async_wait(asio::posix::stream_descriptor::wait_read, asio::as_tuple(asio::use_awaitable));
        } else {
            while (!process->poll()) co_await util::sleep_for(std::chrono::milliseconds(500));
        }
        auto ended = process->poll();
        // The wake-up may come before the exit status can be collected, so it is given up to 5
        // seconds on a blocking thread. If there is still none, the message says "unknown exit".
        if (!ended) {
            auto wait = [process] { return process->wait_for(std::chrono::seconds(5)); };
            auto waited = co_await util::blocking(std::move(wait));
            if (waited) ended = *waited;
        }
        std::lock_guard lock(mutex_);
        auto& runtime = runtimes_.at(id);
        // Only a sidecar still recorded as running crashed; a stop or a failed start took it first.
        if (runtime.process != process || !runtime.status.is(K::Running)) co_return;
        // `state.json` is not touched, so a crashed add-on stays enabled and
        // `resume_enabled_addons` will try it again.
        runtime.process.reset();
        runtime.token.clear();
        runtime.status = AddonStatus::error(
            fmt::format("Addon '{}' exited unexpectedly ({})", id, ended ? exit_text(*ended) : "unknown exit"));
        util::log::error(kLogTarget, "[AddonManager] {}", runtime.status.message);
    };
    asio::co_spawn(executor, std::move(watch), asio::detached);
}

// Takes the handle under the lock, ends the child unlocked, then settles the status. In
// `repair_mode` it only ends the child: `Repairing` stays in place for the repair to finish, and
// `state.json` keeps its value.
asio::awaitable<Result> AddonManager::stop_addon(std::string id, bool repair_mode) {
    LifecycleTicket ticket(lifecycle_users_);
    const auto* definition = find_addon(id);
    if (!definition) co_return std::unexpected(fmt::format("Unknown addon: {}", id));
    if (definition->installation == AddonInstallationKind::ManagedBundle)
        co_return std::unexpected(fmt::format("Addon '{}' is stopped with its owned playback session", id));
    if (definition->runtime == AddonRuntimeKind::Builtin)
        co_return std::unexpected(fmt::format("Addon '{}' does not require a sidecar", id));
    std::shared_ptr<SidecarProcess> process;
    bool repairing = false;
    {
        std::lock_guard lock(mutex_);
        auto it = runtimes_.find(id);
        if (it == runtimes_.end()) co_return std::unexpected(fmt::format("No state for addon '{}'", id));
        auto& runtime = it->second;
        if (runtime.status.is(K::Repairing)) {
            if (!repair_mode) co_return std::unexpected(fmt::format("Addon '{}' is being repaired", id));
            repairing = true;
        } else if (runtime.status.is(K::Stopping)) {
            co_return std::unexpected(fmt::format("Addon '{}' is already stopping", id));
        } else {
            // Replaces `Starting` as well, which is how a start in progress learns that it has
            // been cancelled.
            runtime.status = AddonStatus::of(K::Stopping);
        }
        // With the handle gone from the table, the watcher won't take the coming exit for a crash.
        // It is empty if no child had been recorded, and then only the status changes.
        process = std::move(runtime.process);
        runtime.process.reset();
        runtime.token.clear();
    }
    if (process) {
        util::log::info(kLogTarget, "[AddonManager] Stopping addon '{}' (PID {})", id, process->child.pid());
        // On a blocking thread because the wait can last 5 seconds. Its result is not used, so the
        // status settles either way.
        auto stop = [process] {
            process->kill();
            (void)process->wait_for(std::chrono::seconds(5));
        };
        (void)co_await util::blocking(std::move(stop));
    }
    if (repairing) {
        auto current = status(id);
        if (current && current->is(K::Repairing)) {
            util::log::info(kLogTarget, "[AddonManager] Addon '{}' stopped", id);
            co_return Result{};
        }
        co_return std::unexpected(fmt::format("Addon '{}' repair stop was cancelled", id));
    }
    // Looked up again instead of assuming `Installed`, as the environment may have gone while the
    // sidecar ran.
    const bool has_venv = is_installed(*find_addon(id));
    {
        std::lock_guard lock(mutex_);
        auto& runtime = runtimes_.at(id);
        // The lock was free while the child ended, so something else, such as `stop_all_addons`
        // setting `Stopped`, may have replaced `Stopping`; that status is kept.
        if (!runtime.status.is(K::Stopping)) co_return std::unexpected(fmt::format("Addon '{}' stop was cancelled", id));
        runtime.status = AddonStatus::of(has_venv ? K::Installed : K::NotInstalled);
    }
    write_addon_state_file(id, false);
    util::log::info(kLogTarget, "[AddonManager] Addon '{}' stopped", id);
    co_return Result{};
}

// Claims the add-on by setting `Repairing`, which makes `start_addon` and an ordinary stop refuse.
// It doesn't end the child: `stop_addon` with `repair_mode` does that, and needs this status set
// first. The result says whether the add-on was running, which can't be read from the status
// afterwards.
std::expected<bool, std::string> AddonManager::begin_addon_repair(std::string_view id) {
    std::lock_guard lock(mutex_);
    auto it = runtimes_.find(id);
    if (it == runtimes_.end()) return std::unexpected(fmt::format("No state for addon '{}'", id));
    auto& status = it->second.status;
    if (status.changing()) return std::unexpected(fmt::format("Addon '{}' is already changing state", id));
    const bool was_running = status.is(K::Running);
    status = AddonStatus::of(K::Repairing);
    return was_running;
}

// Starts add-ons one after another, each waiting until the one before is healthy or has failed. A
// failure is logged and the next one is tried; the result counts the successes.
asio::awaitable<int> AddonManager::resume_enabled_addons() {
    util::log::info(kLogTarget, "[AddonManager] Checking for previously-enabled addons to resume...");
    int started = 0;
    for (const auto& definition : addon_catalogue()) {
        if (definition.installation != AddonInstallationKind::PythonVenv) continue;
        // Comparing the optional with true skips both a stored false and a missing or unreadable
        // record.
        if (!is_installed(definition) || read_enabled(definition.id) != true) continue;
        const std::string id(definition.id);
        util::log::info(kLogTarget, "[AddonManager] Resuming previously-enabled addon '{}'", id);
        auto result = co_await start_addon(id);
        if (result) {
            ++started;
            util::log::info(kLogTarget, "[AddonManager] Successfully resumed addon '{}'", id);
        } else {
            util::log::error(kLogTarget, "[AddonManager] Failed to resume addon '{}': {}", id, result.error());
        }
    }
    co_return started;
}

// Blocks the calling thread throughout. Starts and stops still holding tickets need another thread
// to advance on, or the first wait lasts its full 60 seconds.
void AddonManager::stop_all_addons() {
    shutting_down_.store(true);
    // Starts and stops inside their locked steps finish first; new ones see the flag and refuse.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (lifecycle_users_.load() > 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    util::log::info(kLogTarget, "[AddonManager] Stopping all running addons...");
    std::vector<std::pair<std::string, std::shared_ptr<SidecarProcess>>> taken;
    {
        std::lock_guard lock(mutex_);
        // Done in one locked pass, so a health wait in progress finds its handle gone and reports
        // a cancelled start. `state.json` is left alone, unlike in `stop_addon`, so add-ons
        // enabled now are resumed on the next run.
        for (auto& [id, runtime] : runtimes_) {
            if (runtime.process) taken.emplace_back(id, std::move(runtime.process));
            runtime.process.reset();
            runtime.token.clear();
            if (!runtime.status.is(K::NotInstalled)) runtime.status = AddonStatus::of(K::Stopped);
        }
    }
    // Ended one at a time outside the lock, with up to 5 seconds for each: three that don't exit
    // in time take about 15 seconds.
    for (auto& [id, process] : taken) {
        util::log::info(kLogTarget, "[AddonManager] Killing addon '{}' (PID {})", id, process->child.pid());
        process->kill();
        if (!process->wait_for(std::chrono::seconds(5)))
            util::log::warn(kLogTarget, "[AddonManager] Timed out waiting for addon '{}' to exit", id);
    }
    util::log::info(kLogTarget, "[AddonManager] All addons stopped");
}

}  // namespace mirrowdale::services::addons
