/*
 * Turns a video chosen in a dialog or named at launch into a record the page can play. Either way
 * a record is built first, then registered in the state's token map, and only then converted to
 * JSON. The launch record is built early and waits in a mutex-guarded slot until the page takes
 * it. Releasing a token gives the file up again.
 */
#include "commands/direct_file.hpp"

#include <future>

#include "direct_file/tokens.hpp"
#include "shell_logic/app_handle.hpp"
#include "util/log.hpp"
#include "util/runtime.hpp"
#include "util/try.hpp"

namespace mirrowdale::direct_file {

namespace {

namespace asio = boost::asio;
using shell_logic::Call;
using shell_logic::Outcome;

constexpr std::string_view kLogTarget = "mirrowdale_lib::direct_file";

// GTK's patterns match letter case exactly; "*.[mM][pP]4" lets clip.MP4 be chosen too, as the
// record accepts it.
std::string any_case_pattern(std::string_view ext) {
    std::string pattern = "*.";
    for (char c : ext) {
        // Only lower-case letters get a pair; digits and other characters match as they stand, so
        // the extensions are expected in lower case.
        if (c >= 'a' && c <= 'z') pattern += fmt::format("[{}{}]", c, static_cast<char>(c - 'a' + 'A'));
        else pattern += c;
    }
    return pattern;
}

shell_logic::FileDialogOptions media_dialog() {
    shell_logic::FileDialogOptions options;
    // Named for what it is for, as the folder picker is ("Select folder to watch").
    options.title = "Open video file";
    std::vector<std::string> patterns;
    for (auto ext : kDirectMediaExtensions) patterns.push_back(any_case_pattern(ext));
    options.filters.emplace_back("Media files", std::move(patterns));
    return options;
}

// Registration must come first, because it writes the token and URL into the record that is then
// converted.
Outcome registered_answer(const state::AppState& state, DirectFileRecord record) {
    register_direct_file(state, record);
    TRY(value, direct_file_value(record));
    return value;
}

// The dialog stays open as long as the user likes; its answer is awaited on the blocking pool so
// no runtime thread sits idle meanwhile.
asio::awaitable<std::optional<std::string>> choose_media_file(shell_logic::AppHandle& handle) {
    // A promise cannot be copied, so the callback shares ownership of it; it stays valid however
    // long the dialog keeps the callback.
    auto promise = std::make_shared<std::promise<std::vector<std::string>>>();
    // A shared future can be read through a const copy, which the non-mutable closure below
    // requires.
    auto future = promise->get_future().share();
    handle.pick_files(media_dialog(), [promise](std::vector<std::string> paths) { promise->set_value(std::move(paths)); });
    auto wait = [future] { return future.get(); };
    auto chosen = co_await util::blocking(std::move(wait));
    // A failed wait and an empty list of paths both mean that nothing was chosen, which the page
    // receives as null rather than as an error.
    if (!chosen || chosen->empty()) co_return std::nullopt;
    co_return chosen->front();
}

asio::awaitable<Outcome> pick_direct_media_file(Call& call, ProbeOptions probe) {
    auto state = call.state<state::AppState>("state");
    if (!state) co_return std::unexpected(state.error());
    // Copied before the first suspension, so the coroutine has its own hold on the state while the
    // dialog is open.
    state::AppState app = **state;
    auto chosen = co_await choose_media_file(call.handle());
    if (!chosen) co_return nullptr;
    // Anything but an absolute path is refused here, before the file is examined.
    if (chosen->empty() || chosen->front() != '/')
        co_return std::unexpected(std::string("selected media is not a local filesystem path"));
    // Building the record may probe the video, so it runs on the blocking pool. Two failures are
    // told apart afterwards: the pool's own, then the record's.
    auto build = [path = *chosen, probe] { return build_direct_file_record(path, probe); };
    CO_TRY(record, co_await util::blocking(std::move(build)));
    if (!record) co_return std::unexpected(record.error());
    co_return registered_answer(app, std::move(*record));
}

Outcome take_startup_media_file(Call& call) {
    TRY(slot, call.state<StartupMediaFile>("state"));
    TRY(state, call.state<state::AppState>("appState"));
    std::optional<DirectFileRecord> record;
    {
        std::lock_guard lock(slot->mutex);
        // Swapping with an empty optional under the lock hands the record to exactly one caller; a
        // second call finds the slot empty and answers null. Registration happens after the lock
        // is released.
        record.swap(slot->record);
    }
    if (!record) return nullptr;
    util::log::info(kLogTarget, "[DirectFile] opening startup media {}", record->filename);
    return registered_answer(*state, std::move(*record));
}

Outcome release_direct_media_file(Call& call) {
    TRY(token, call.arg<std::string>("token"));
    TRY(state, call.state<state::AppState>("state"));
    (*state)->direct_files->release(token);
    return nullptr;
}

}  // namespace

std::shared_ptr<StartupMediaFile> capture_startup_media(const shell_logic::LaunchArgs& args,
                                                        const ProbeOptions& probe) {
    auto slot = std::make_shared<StartupMediaFile>();
    // The slot is returned even when it stays empty, so callers get a valid pointer and
    // take_startup_media_file needs to test only the record.
    if (!args.media_path) return slot;
    auto record = build_direct_file_record(*args.media_path, probe);
    if (!record) return slot;
    record->svp = args.svp;
    record->muted = args.muted;
    util::log::info("mirrowdale_lib", "[DirectFile] captured startup video {}", record->filename);
    slot->record = std::move(*record);
    return slot;
}

// Changes `record` in place: the map issues a token for its path, and attach_token stores it
// there.
void register_direct_file(const state::AppState& state, DirectFileRecord& record) {
    attach_token(record, state->direct_files->register_path(record.file_path));
}

void register_direct_file_commands(shell_logic::CommandTable& table, DirectFileCommandOptions options) {
    table.add_async("pick_direct_media_file", [probe = options.probe](Call& call) -> asio::awaitable<Outcome> {
        return pick_direct_media_file(call, probe);
    });
    table.add_sync("take_startup_media_file", take_startup_media_file);
    table.add_sync("release_direct_media_file", release_direct_media_file);
}

}  // namespace mirrowdale::direct_file
