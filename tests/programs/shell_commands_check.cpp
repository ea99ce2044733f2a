// Drives the desktop commands against the real desktop services of a session, for the shell's
// checks under a virtual display and a session bus of their own:
//
//   shell_commands_check keyring <credential file>   store into the keyring (no clear-text file
//                                                     left), then load it in fresh stores
//   shell_commands_check clipboard <image file>      serves the file on a loopback port and copies
//                                                     it through copy_image_to_clipboard
//
// Prints "ok - …" or "not ok - …" per step and exits 1 when a step failed.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>

#include <fmt/format.h>

#include "shell_logic/credential_keyring.hpp"
#include "commands/desktop.hpp"
#include "commands/paired_credentials.hpp"
#include "support/running_server.hpp"
#include "util/json.hpp"
#include "util/runtime.hpp"

namespace {

using namespace mirrowdale;
namespace fs = std::filesystem;

// Both checks run their work in sequence and report through step, which adds to this count; they
// turn it into the exit status at their end, so a failed step does not stop the later ones. The
// keyring check goes from the store class itself to the same store behind dispatched commands,
// while the clipboard check dispatches one command against a local server.
int failures = 0;

// A failed step named "store" with detail "locked" prints "not ok - store: locked"; an empty
// detail drops the colon too. The flush gets the line out even if a later step crashes.
void step(bool ok, const std::string& name, const std::string& detail = {}) {
    std::printf("%s - %s%s%s\n", ok ? "ok" : "not ok", name.c_str(), detail.empty() ? "" : ": ", detail.c_str());
    std::fflush(stdout);
    if (!ok) ++failures;
}

int keyring_check(const fs::path& file) {
    // The nested braces build an object whose "servers" key holds an array of one object with url
    // and token.
    const nlohmann::json value = {{"servers", {{{"url", "http://10.0.0.2:8790"}, {"token", "round-trip-token"}}}}};
    auto keyring = shell_logic::secret_service_keyring();
    {
        shell_logic::PairedCredentialStore store(file, keyring);
        auto stored = store.store(value);
        step(stored.has_value(), "store", stored ? "" : stored.error());
    }
    auto secret = keyring->read();
    // The order matters: the read must have succeeded before its result is looked into, and a
    // successful read that found nothing fails here with no detail.
    step(secret && *secret && *secret == util::to_compact(value), "the keyring holds the compact text",
         secret ? "" : secret.error().text);
    step(!fs::exists(file), "no clear-text file is left beside the keyring", "");
    {
        // A second store object stands in for a restart, so the value cannot come from the first
        // one's memory.
        shell_logic::PairedCredentialStore store(file, keyring);
        auto loaded = store.load();
        step(loaded && *loaded == value, "a new process loads the value", loaded ? "" : loaded.error());
    }
    std::error_code ec;
    // The error_code overload keeps a file that is already absent from throwing.
    fs::remove(file, ec);
    {
        shell_logic::PairedCredentialStore store(file, keyring);
        auto loaded = store.load();
        step(loaded && *loaded == value, "without the file the keyring's value loads", loaded ? "" : loaded.error());
    }

    // The page's own path: the two IPC commands, the load in a table and store of its own as a
    // restarted window would have them.
    const nlohmann::json changed = {{"servers", {{{"url", "http://10.0.0.3:8790"}, {"token", "round-trip-token-2"}}}}};
    // The runtime must be running before invoke is used, since the command table takes its
    // executor from it.
    util::Runtime runtime(2);
    runtime.start();
    // Successive calls share only the file path and the keyring, so what the load returns has to
    // come from there. The callback fulfils the promise, which turns the asynchronous answer into
    // a return value.
    auto invoke = [&](const std::string& command, nlohmann::json payload) {
        shell_logic::CommandTable table;
        table.set_executor_source([&] { return runtime.executor(); });
        shell_logic::register_credential_commands(table,
                                                  std::make_shared<shell_logic::PairedCredentialStore>(file, keyring));
        std::promise<shell_logic::Answer> promise;
        auto future = promise.get_future();
        table.dispatch(shell_logic::Invocation(command, std::move(payload),
                                               [&](shell_logic::Answer a) { promise.set_value(std::move(a)); }),
                       nullptr);
        // The future is read only once ready, because get would otherwise block past the 40
        // seconds.
        return future.wait_for(std::chrono::seconds(40)) == std::future_status::ready
                   ? future.get()
                   : shell_logic::Answer{false, "no answer"};
    };
    auto stored = invoke("store_paired_server_credentials", nlohmann::json{{"credentials", changed}});
    step(stored.ok, "store_paired_server_credentials answers", stored.ok ? "" : stored.json);
    auto loaded = invoke("load_paired_server_credentials", nlohmann::json::object());
    // Parsing with exceptions off turns malformed text into a discarded value, which fails the
    // comparison instead of ending the program.
    step(loaded.ok && nlohmann::json::parse(loaded.json, nullptr, false) == changed,
         "load_paired_server_credentials answers what was stored", loaded.ok ? "" : loaded.json);
    step(!fs::exists(file), "the commands leave no clear-text file either", "");
    runtime.stop();
    return failures == 0 ? 0 : 1;
}

int clipboard_check(const fs::path& image) {
    testing::RunningServer::Setup setup;
    // The process id keeps runs going on at the same time out of one another's folder.
    auto site = fs::temp_directory_path() / fmt::format("mirrowdale-clip-{}", ::getpid());
    fs::create_directories(site / "assets");
    // The fixed target name lets the URL below stay the same whatever the given file is called.
    fs::copy_file(image, site / "assets" / "image.png", fs::copy_options::overwrite_existing);
    setup.frontend_dir = site;
    testing::RunningServer server(setup);
    util::Runtime runtime(2);
    runtime.start();
    shell_logic::CommandTable table;
    table.set_executor_source([&] { return runtime.executor(); });
    shell_logic::register_desktop_commands(table);
    std::promise<shell_logic::Answer> promise;
    auto future = promise.get_future();
    shell_logic::Invocation call(
        "copy_image_to_clipboard",
        nlohmann::json{{"imageUrl", fmt::format("http://127.0.0.1:{}/assets/image.png", server.port())}},
        [&](shell_logic::Answer a) { promise.set_value(std::move(a)); });
    table.dispatch(std::move(call), nullptr);
    auto ready = future.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    auto answer = ready ? future.get() : shell_logic::Answer{false, "no answer"};
    // The text is compared exactly, so an added key or space would fail the step.
    step(answer.ok && answer.json == R"({"success":true})", "copy_image_to_clipboard", answer.json);
    runtime.stop();
    fs::remove_all(site);
    return failures == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "keyring") return keyring_check(argv[2]);
    if (argc == 3 && std::string(argv[1]) == "clipboard") return clipboard_check(argv[2]);
    std::fprintf(stderr, "usage: shell_commands_check keyring FILE | clipboard IMAGE\n");
    // Status 2 tells a wrong call apart from a failed step, which gives 1.
    return 2;
}
