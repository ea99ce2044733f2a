/*
 * Starts the desktop shell in a fixed order: media environment, options, context, shell, commands,
 * and last the shell's own run, which receives setup_app as its hook. The context is built on a
 * separate thread with a stack of known size while the main thread waits, so the two need no lock.
 * A failure reported by one of the steps before the shell runs is printed to stderr and ends with
 * status 101; after that the shell's result is the exit status.
 */
#include "lib.hpp"

#include <pthread.h>

#include <cstring>
#include <exception>
#include <iostream>
#include <optional>

#include "direct_file/commands.hpp"
#include "shell_logic/builtin_commands.hpp"
#include "shell_logic/desktop_commands.hpp"
#include "shell_logic/environment.hpp"
#include "shell_logic/paired_credentials.hpp"
#include "util/log.hpp"

namespace mirrowdale {

namespace {

// 8 MiB. The message for a failed pthread_create names this size in its text, so the two change
// together.
constexpr std::size_t kContextStack = 8 * 1024 * 1024;
constexpr int kStartupFailure = 101;

// Carries the result between the threads. It lives on the starting thread's stack, so that thread
// must join before it reads the job or returns.
struct ContextJob {
    std::optional<config::AppContext> context;
    std::string error;
};

void* context_thread_main(void* arg) {
    auto* job = static_cast<ContextJob*>(arg);
    // Linux allows 15 characters for a thread name; a longer one is refused and the thread keeps
    // its old name.
    pthread_setname_np(pthread_self(), "gen-context");
    // An exception that left the thread's start function would end the process, so each one
    // becomes an error text for the waiting thread.
    try {
        job->context = config::generate_context();
    } catch (const std::exception& e) {
        job->error = e.what();
    } catch (...) {
        job->error = "unknown failure";
    }
    return nullptr;
}

}  // namespace

std::expected<config::AppContext, std::string> build_context_on_thread() {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kContextStack);
    ContextJob job;
    pthread_t thread;
    int rc = pthread_create(&thread, &attr, context_thread_main, &job);
    pthread_attr_destroy(&attr);
    // The pthread functions return the error number instead of setting errno, so rc is what
    // strerror gets.
    if (rc != 0) return std::unexpected(fmt::format("unable to create thread with 8MiB stack: {}", std::strerror(rc)));
    pthread_join(thread, nullptr);
    if (!job.context)
        return std::unexpected(fmt::format("the generated context failed during creation: {}", job.error));
    return std::move(*job.context);
}

// Until the application state and the server are wired in, the hook only brings up the tray and
// the window.
std::expected<void, std::string> setup_app(shell_logic::AppHandle& app) {
    util::log::info("mirrowdale_lib", "[Startup] Mirrowdale {} shell ready", app.context().version.value_or("2.0.4"));
    const auto port = shell_logic::server_port(shell_logic::ProcessEnvironment());
    app.set_server_port(port);
    // A tray that cannot be built ends the setup before the window is shown.
    if (auto tray = app.build_tray(port); !tray) return std::unexpected(tray.error());
    app.show_main_window();
    return {};
}

int run(int argc, char** argv, const shell_logic::ShellFactory& make_shell) {
    // The environment changes only here, on the main thread, before any other thread exists, so
    // every thread and child process started later sees them.
    shell_logic::ProcessEnvironment env;
    if (auto r = shell_logic::apply_media_environment(env, shell_logic::real_machine_probes()); !r) {
        std::cerr << r.error() << "\n";
        return kStartupFailure;
    }
    shell_logic::ShellOptions options;
    options.single_instance = shell_logic::single_instance_enabled(env);
    // The program's own name, argv[0], is passed on as the first argument.
    for (int i = 0; i < argc; ++i) options.args.emplace_back(argv[i]);

    auto context = build_context_on_thread();
    if (!context) {
        std::cerr << context.error() << "\n";
        return kStartupFailure;
    }
    // The shell keeps a reference to the context for the life of the process.
    static std::optional<config::AppContext> kept;
    // Filled before the shell is made, because the shell gets a reference to it. Being static, it
    // outlives the local shell, which is destroyed when this function returns.
    kept = std::move(*context);

    auto shell = make_shell(*kept, std::move(options));
    if (!shell) {
        std::cerr << "failed to build the application: " << shell.error() << "\n";
        return kStartupFailure;
    }
    // All commands are registered before the shell runs, so they are in place when setup_app shows
    // the window.
    shell_logic::register_builtin_commands((*shell)->commands());
    direct_file::register_direct_file_commands((*shell)->commands());
    shell_logic::register_desktop_commands((*shell)->commands());
    shell_logic::register_credential_commands((*shell)->commands());
    return (*shell)->run(setup_app);
}

}  // namespace mirrowdale
