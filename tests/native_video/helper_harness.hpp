/*
 * Runs run_native_video_helper on a thread of its own and gives the test the other ends of its
 * channels. Controls go in through `control`, runtime messages come out of `inbox`, and the start
 * reply has already been received into `start`. Create a HelperEnv before calling start_helper,
 * because the child takes its variables from this process when it is launched. Read a report after
 * end() has returned, when the helper is finished with it.
 */
#pragma once
// Starts the test helper through the real helper thread and reads what it reported.

#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "native_video/helper_process.hpp"
#include "support/temp_dir.hpp"

namespace mirrowdale::native_video::helper_testing {

inline std::string test_helper_path() { return MIRROWDALE_TEST_HELPER; }

// Sets the helper's variables for one test and clears them afterwards.
class HelperEnv {
public:
    HelperEnv(std::initializer_list<std::pair<const std::string, std::string>> vars) : vars_(vars) {
        for (const auto& [k, v] : vars_) ::setenv(k.c_str(), v.c_str(), 1);
    }
    ~HelperEnv() {
        for (const auto& [k, v] : vars_) ::unsetenv(k.c_str());
    }

private:
    std::map<std::string, std::string> vars_;
};

// Parses without exceptions. A missing, empty or broken file gives an empty object, so the
// caller's comparisons fail one by one instead of the test being aborted by a throw.
inline nlohmann::json read_report(const std::string& path) {
    std::ifstream in(path);
    auto j = nlohmann::json::parse(in, nullptr, false);
    return j.is_discarded() ? nlohmann::json::object() : j;
}

struct RunningHelper {
    HelperControlSender control;
    RuntimeReceiver inbox;
    std::thread thread;
    Reply start;

    // The sender has to go first: its loss is what tells the thread to stop, and joining before
    // that could wait for ever. The join is required because destroying a joinable std::thread
    // ends the process.
    ~RunningHelper() {
        control.reset();
        if (thread.joinable()) thread.join();
    }
    // The next message, waiting at most `limit`.
    std::optional<RuntimeMessage> next(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        auto [status, value] = inbox.recv_until(std::chrono::steady_clock::now() + limit);
        return value;
    }
    // Skips events and packets until the helper's end is reported.
    std::optional<RuntimeMessage> end(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        // Fixed once, before the loop, so a steady stream of events cannot extend the wait.
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            auto [status, value] = inbox.recv_until(deadline);
            if (!value) return std::nullopt;
            if (std::holds_alternative<HelperExited>(*value) || std::holds_alternative<HelperFailed>(*value))
                return value;
        }
    }
};

// Blocks until the thread has answered the start, so the caller can check `start` straight away.
inline std::unique_ptr<RunningHelper> start_helper(HelperLaunch launch) {
    auto running = std::make_unique<RunningHelper>();
    auto [control_tx, control_rx] = Channel<HelperControl>::make();
    auto [inbox_tx, inbox_rx] = Channel<RuntimeMessage>::make();
    auto [reply_tx, reply_rx] = Channel<Reply>::make();
    running->control = control_tx;
    running->inbox = std::move(inbox_rx);
    // The lambda is mutable because it moves the channel ends out of its captures; the thread
    // becomes their owner.
    running->thread = std::thread(
        [reply = std::move(reply_tx), controls = std::move(control_rx), inbox = std::move(inbox_tx), launch]() mutable {
            run_native_video_helper(std::move(reply), std::move(controls), std::move(inbox), launch);
        });
    // An empty result means the thread let go of its reply end without answering, which is turned
    // into an ordinary start error.
    auto reply = reply_rx.recv();
    running->start = reply ? *reply : Reply(std::unexpected(std::string("no start reply")));
    return running;
}

}  // namespace mirrowdale::native_video::helper_testing
