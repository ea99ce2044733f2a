#pragma once
// An application handle without a display, for the shell's logic: its "GUI thread" is a thread
// of its own that runs posted work, and the commands' async runtime is real.

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include "config/app_context.hpp"
#include "shell_logic/app_handle.hpp"
#include "shell_logic/asset_scope.hpp"
#include "util/runtime.hpp"

namespace mirrowdale::shell_logic::testing {

class FakeHandle final : public DesktopShell {
public:
    explicit FakeHandle(bool run_gui = true) : context_(config::generate_context()) {
        commands_.set_executor_source([this] { return runtime().executor(); });
        if (run_gui) gui_ = std::thread([this] { gui_loop(); });
    }
    ~FakeHandle() override {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        wake_.notify_all();
        if (gui_.joinable()) gui_.join();
        if (runtime_) runtime_->stop();
    }

    // Runs the prepare hook and then the setup hook as the GUI loop would once it is ready, and
    // answers `exit_code`.
    int run(SetupHook setup, PrepareHook prepare) override {
        if (on_run) on_run(*this);
        if (prepare && call_setup) prepare(*this);
        auto result = setup && call_setup ? setup(*this) : std::expected<void, std::string>{};
        setup_error = result ? "" : result.error();
        return exit_code;
    }
    std::function<void(FakeHandle&)> on_run;
    // Off for tests of `run` that must not build a real application state.
    bool call_setup = true;
    int exit_code = 0;
    std::string setup_error;
    bool shown = false;
    std::optional<std::uint16_t> tray_port;
    std::uint16_t port = 0;
    std::atomic<int> exit_requests{0};
    std::atomic<int> last_exit{-1};

    const config::AppContext& context() const override { return context_; }
    StateRegistry& states() override { return states_; }
    CommandTable& commands() override { return commands_; }
    util::Runtime& runtime() override {
        std::lock_guard lock(mutex_);
        if (!runtime_) {
            runtime_ = std::make_unique<util::Runtime>(2);
            runtime_->start();
        }
        return *runtime_;
    }
    AssetScope& asset_scope() override { return scope_; }
    bool is_gui_thread() const override { return std::this_thread::get_id() == gui_.get_id(); }
    bool post_to_gui(std::function<void()> work) override {
        std::lock_guard lock(mutex_);
        if (stop_) return false;
        queue_.push_back(std::move(work));
        wake_.notify_all();
        return true;
    }
    void show_main_window() override { shown = true; }
    void restore_main_window() override { ++restores; }
    void emit_json_text(std::string_view event, std::string payload) override {
        std::lock_guard lock(mutex_);
        events.emplace_back(std::string(event), std::move(payload));
    }
    // The events sent so far, read under the lock other threads emit under.
    std::vector<std::pair<std::string, std::string>> events_so_far() {
        std::lock_guard lock(mutex_);
        return events;
    }
    // The events sent to the page: name and JSON text.
    std::vector<std::pair<std::string, std::string>> events;
    std::atomic<int> restores{0};
    void exit(int code) override {
        last_exit = code;
        ++exit_requests;
    }
    void set_server_port(std::uint16_t p) override { port = p; }
    void set_hardware_acceleration_on_demand() override {}
    std::expected<void, std::string> build_tray(std::uint16_t p) override {
        tray_port = p;
        return {};
    }
    std::expected<void, std::string> open_external(std::string_view) override { return {}; }
    // The dialog answers `picked` at once (empty: cancelled) and remembers what it was asked.
    void pick_files(FileDialogOptions options, std::function<void(std::vector<std::string>)> done) override {
        dialog = std::move(options);
        done(picked);
    }
    std::vector<std::string> picked;
    std::optional<FileDialogOptions> dialog;
    std::expected<void, std::string> copy_image_to_clipboard(std::vector<std::uint8_t>, int, int) override {
        return {};
    }
    void set_second_instance_handler(SecondInstanceHandler) override {}
    void set_quit_handler(std::function<void(AppHandle&)>) override {}

private:
    void gui_loop() {
        for (;;) {
            std::function<void()> work;
            {
                std::unique_lock lock(mutex_);
                wake_.wait(lock, [this] { return stop_ || !queue_.empty(); });
                if (queue_.empty()) return;
                work = std::move(queue_.front());
                queue_.pop_front();
            }
            work();
        }
    }

    // Declared first, so destroyed last: the states' timers and sockets belong to its io_context.
    std::unique_ptr<util::Runtime> runtime_;
    config::AppContext context_;
    StateRegistry states_;
    CommandTable commands_;
    AssetScope scope_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> queue_;
    bool stop_ = false;
    std::thread gui_;
};

}  // namespace mirrowdale::shell_logic::testing
