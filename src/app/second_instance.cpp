/*
 * Turns a later start's command line into a registered media record and a page event. The handler
 * parses the arguments, and a helper probes the file and registers the record before the event is
 * emitted, so the page is not told of a file the state lacks. Unless the quit flag is set, the
 * window is restored whether or not a file was opened.
 */
#include "app/second_instance.hpp"

#include <filesystem>
#include <optional>

#include "app/log_target.hpp"
#include "commands/direct_file.hpp"
#include "direct_file/record.hpp"
#include "shell_logic/launch_args.hpp"
#include "state/app_state.hpp"
#include "util/log.hpp"

namespace mirrowdale::app {

namespace {

// With cwd "/home/u", "a.mp4" becomes "/home/u/a.mp4", while "/b.mp4" stays unchanged. An empty or
// relative cwd cannot anchor anything, so the path is returned as given.
std::filesystem::path resolve_against(const std::string& path, const std::string& cwd) {
    std::filesystem::path p(path);
    if (p.is_absolute() || cwd.empty() || !std::filesystem::path(cwd).is_absolute()) return p;
    return std::filesystem::path(cwd) / p;
}

// The registered record of the command line's media file, or nothing when there is none, it is
// not a usable media file, or the application state is not there yet.
std::optional<direct_file::DirectFileRecord> open_media(shell_logic::AppHandle& app,
                                                        const shell_logic::LaunchArgs& launch, const std::string& cwd,
                                                        const direct_file::ProbeOptions& probe) {
    if (!launch.media_path) return std::nullopt;
    auto record = direct_file::build_direct_file_record(resolve_against(*launch.media_path, cwd), probe);
    if (!record) return std::nullopt;
    // Set before registration, so the registered record and the page's payload carry the same
    // launch flags.
    record->svp = launch.svp;
    record->muted = launch.muted;
    auto state = app.states().get<state::AppState>();
    if (!state) return std::nullopt;
    direct_file::register_direct_file(*state, *record);
    util::log::info(kLogTarget, "[DirectFile] opening media from second instance {}", record->filename);
    return std::move(*record);
}

}  // namespace

void handle_second_instance(shell_logic::AppHandle& app, std::vector<std::string> args, const std::string& cwd,
                            const direct_file::ProbeOptions& probe) {
    if (auto quit = app.states().get<shell_logic::QuitFlag>(); quit && quit->value.load()) return;
    if (!args.empty()) args.erase(args.begin());
    if (auto record = open_media(app, shell_logic::parse_launch_args(args), cwd, probe)) {
        // Without a payload no event goes out, though the record stays registered.
        if (auto payload = direct_file::direct_file_json(*record))
            app.emit_json_text("direct-file-open-requested", std::move(*payload));
    }
    app.restore_main_window();
}

}  // namespace mirrowdale::app
