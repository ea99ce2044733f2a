#pragma once
// Running a piece of GUI work from another thread and waiting for its answer, at most two
// seconds: the GUI thread owns every window and webview, and a thread that waits on it must not
// hang when the loop is busy or gone.

#include <chrono>
#include <expected>
#include <future>
#include <memory>
#include <string>
#include <type_traits>

#include "shell_logic/app_handle.hpp"

namespace mirrowdale::shell_logic {

inline constexpr std::chrono::milliseconds kGuiCallLimit{2000};

inline std::string gui_timeout_error() { return "the GUI thread did not answer within 2 seconds"; }

// Runs `fn` on the GUI thread (directly when already there) and answers its result, or an error
// when the loop did not run it within `limit`.
template <class F>
auto call_on_gui(AppHandle& handle, F fn, std::chrono::milliseconds limit = kGuiCallLimit)
    -> std::expected<std::invoke_result_t<F>, std::string> {
    using R = std::invoke_result_t<F>;
    if (handle.is_gui_thread()) {
        if constexpr (std::is_void_v<R>) {
            fn();
            return {};
        } else {
            return fn();
        }
    }
    auto promise = std::make_shared<std::promise<R>>();
    auto future = promise->get_future();
    bool posted = handle.post_to_gui([promise, fn = std::move(fn)]() mutable {
        if constexpr (std::is_void_v<R>) {
            fn();
            promise->set_value();
        } else {
            promise->set_value(fn());
        }
    });
    if (!posted) return std::unexpected(std::string("the GUI loop has ended"));
    if (future.wait_for(limit) != std::future_status::ready) return std::unexpected(gui_timeout_error());
    if constexpr (std::is_void_v<R>) {
        future.get();
        return {};
    } else {
        return future.get();
    }
}

}  // namespace mirrowdale::shell_logic
