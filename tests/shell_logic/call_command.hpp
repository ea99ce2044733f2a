#pragma once
// Puts one IPC call through a handle's command table and waits for its one answer.

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "shell_logic/app_handle.hpp"

namespace mirrowdale::shell_logic::testing {

// Nothing when the table does not know the name; "<no answer>" when none came within `wait`.
inline std::optional<Answer> call_command(AppHandle& handle, const std::string& name,
                                          Payload payload = nlohmann::json::object(),
                                          std::chrono::milliseconds wait = std::chrono::seconds(20)) {
    auto promise = std::make_shared<std::promise<Answer>>();
    auto future = promise->get_future();
    auto count = std::make_shared<std::atomic<int>>(0);
    Invocation inv(name, std::move(payload), [promise, count](Answer a) {
        if (count->fetch_add(1) == 0) promise->set_value(std::move(a));
    });
    if (!handle.commands().dispatch(std::move(inv), &handle)) return std::nullopt;
    if (future.wait_for(wait) != std::future_status::ready) return Answer{false, "\"<no answer>\""};
    return future.get();
}

// The answer's JSON value; fails the test when the call was refused.
inline nlohmann::json answer_value(const std::optional<Answer>& answer) {
    EXPECT_TRUE(answer.has_value());
    if (!answer) return nullptr;
    EXPECT_TRUE(answer->ok) << answer->json;
    return nlohmann::json::parse(answer->json);
}

// The error string of a refused call.
inline std::string answer_error(const std::optional<Answer>& answer) {
    EXPECT_TRUE(answer.has_value());
    if (!answer) return {};
    EXPECT_FALSE(answer->ok) << answer->json;
    return nlohmann::json::parse(answer->json).get<std::string>();
}

}  // namespace mirrowdale::shell_logic::testing
