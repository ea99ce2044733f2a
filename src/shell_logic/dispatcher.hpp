#pragma once
// The IPC command dispatcher: the table of the application's own commands that the web interface
// calls by name, the rules by which a call's arguments are read, and how its answer goes back.
// Names match byte for byte. A sync command runs on the thread that delivered the call (the GUI
// thread); an async one runs as a task on the shell's runtime and answers when it ends. Every
// call is answered exactly once: a JSON result, or an error that is always a JSON string.

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "shell_logic/json_args.hpp"
#include "shell_logic/state_registry.hpp"

namespace mirrowdale::shell_logic {

class AppHandle;
// The managed states of a handle (defined beside the dispatcher, so this header needs no more of
// the handle than its name).
StateRegistry& states_of(AppHandle& handle);

using Bytes = std::vector<std::uint8_t>;
// A call's payload: normally a JSON object of camel-case arguments; raw bytes otherwise.
using Payload = std::variant<nlohmann::json, Bytes>;

// One answer: `json` is the compact JSON text of the result, or of the error string.
struct Answer {
    bool ok = false;
    std::string json;
};
using Responder = std::function<void(Answer)>;

// A call as the transport hands it over. The responder is called at most once; later answers
// are dropped.
class Invocation {
public:
    Invocation(std::string command, Payload payload, Responder responder);
    const std::string& command() const { return command_; }
    const Payload& payload() const { return payload_; }
    void resolve(const nlohmann::ordered_json& result);
    void reject(std::string_view error);
    bool answered() const { return answered_->load(); }

private:
    void answer(Answer a);
    std::string command_;
    Payload payload_;
    Responder responder_;
    std::shared_ptr<std::atomic<bool>> answered_;
};

// The error texts of argument extraction.
std::string invalid_args_error(std::string_view key, std::string_view command, std::string_view cause);
std::string missing_key_error(std::string_view command, std::string_view key);
std::string bytes_payload_error(std::string_view command, std::string_view key);
std::string state_not_managed_error(std::string_view field, std::string_view command);
std::string command_not_found_error(std::string_view command);

// What a command body sees: its call's arguments, the managed states and the application handle.
// Every failing getter answers the error text the caller receives.
class Call {
public:
    Call(Invocation& invocation, AppHandle* handle);

    const std::string& command() const { return invocation_.command(); }
    AppHandle& handle() { return *handle_; }

    // A required payload argument read with the reader of T.
    template <class T>
    std::expected<T, std::string> arg(std::string_view key) const {
        return arg_with<T>(key, [](const nlohmann::json& v) { return JsonReader<T>::read(v); });
    }
    // An optional payload argument: a missing member and null are absent.
    template <class T>
    std::expected<std::optional<T>, std::string> optional_arg(std::string_view key) const {
        auto member = lookup(key);
        if (!member) return std::unexpected(member.error());
        if (*member == nullptr || (*member)->is_null()) return std::optional<T>{};
        auto value = JsonReader<T>::read(**member);
        if (!value) return std::unexpected(invalid_args_error(key, command(), value.error()));
        return std::optional<T>(std::move(*value));
    }
    // A required payload argument with a reader of the caller's (records, word lists).
    template <class T, class Reader>
    std::expected<T, std::string> arg_with(std::string_view key, Reader reader) const {
        auto member = lookup(key);
        if (!member) return std::unexpected(member.error());
        if (*member == nullptr)
            return std::unexpected(invalid_args_error(key, command(), missing_key_error(command(), key)));
        auto value = reader(**member);
        if (!value) return std::unexpected(invalid_args_error(key, command(), value.error()));
        return std::move(*value);
    }
    // A managed state by type; `field` names it in the error when the shell does not hold it.
    template <class T>
    std::expected<std::shared_ptr<T>, std::string> state(std::string_view field) const;

private:
    // The member for `key` (null when absent); an error for a bytes payload.
    std::expected<const nlohmann::json*, std::string> lookup(std::string_view key) const;
    Invocation& invocation_;
    AppHandle* handle_;
};

using Outcome = std::expected<nlohmann::ordered_json, std::string>;
using SyncBody = std::function<Outcome(Call&)>;
using AsyncBody = std::function<boost::asio::awaitable<Outcome>(Call&)>;

// The table of commands and `invoke_handler`. Commands are added before the event loop delivers
// the first call and not changed afterwards.
class CommandTable {
public:
    // Runs on the calling thread, within the call.
    void add_sync(std::string name, SyncBody body);
    // Runs as a coroutine on the runtime.
    void add_async(std::string name, AsyncBody body);
    // An async command whose body is a plain function, run on a runtime thread.
    void add_task(std::string name, SyncBody body);
    bool contains(std::string_view name) const;

    // Where async commands run; the shell supplies its runtime's executor, created on first use.
    void set_executor_source(std::function<boost::asio::any_io_executor()> source);

    // `invoke_handler`: true when the name is one of the table's (the call is then answered by
    // the command, at once or later); false otherwise, with nothing answered — the transport then
    // answers command_not_found_error.
    bool dispatch(Invocation&& invocation, AppHandle* handle) const;

private:
    struct Entry {
        bool async = false;
        SyncBody sync;
        AsyncBody coroutine;
    };
    std::unordered_map<std::string, Entry> commands_;
    std::function<boost::asio::any_io_executor()> executor_source_;
};

// Writes an outcome into the invocation.
void answer_outcome(Invocation& invocation, const Outcome& outcome);

}  // namespace mirrowdale::shell_logic

namespace mirrowdale::shell_logic {

template <class T>
std::expected<std::shared_ptr<T>, std::string> Call::state(std::string_view field) const {
    auto value = handle_ != nullptr ? states_of(*handle_).template get<T>() : nullptr;
    if (!value) return std::unexpected(state_not_managed_error(field, command()));
    return value;
}

}  // namespace mirrowdale::shell_logic
