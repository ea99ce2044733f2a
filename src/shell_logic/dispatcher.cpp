/*
 * Routes a named command to its registered body and sends the outcome back as JSON text. dispatch
 * looks the name up in the table, then either runs a synchronous body at once on the calling
 * thread or spawns a coroutine on the executor from executor_source_. A body reads its arguments
 * through Call, and its Outcome goes through answer_outcome to the invocation's responder. Async
 * commands need set_executor_source to have been called before they are dispatched.
 */
#include "shell_logic/dispatcher.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "shell_logic/app_handle.hpp"

namespace mirrowdale::shell_logic {

namespace asio = boost::asio;

// Defined here because it needs the full AppHandle, whose header itself includes dispatcher.hpp.
StateRegistry& states_of(AppHandle& handle) { return handle.states(); }

std::string invalid_args_error(std::string_view key, std::string_view command, std::string_view cause) {
    return fmt::format("invalid args `{}` for command `{}`: {}", key, command, cause);
}
std::string missing_key_error(std::string_view command, std::string_view key) {
    return fmt::format("command {} missing required key {}", command, key);
}
std::string bytes_payload_error(std::string_view command, std::string_view key) {
    return fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", command, key);
}
std::string state_not_managed_error(std::string_view field, std::string_view command) {
    return fmt::format(
        "state not managed for field `{}` on command `{}`. You must call `.manage()` before using this command",
        field, command);
}
std::string command_not_found_error(std::string_view command) { return fmt::format("Command {} not found", command); }

Invocation::Invocation(std::string command, Payload payload, Responder responder)
    : command_(std::move(command)),
      payload_(std::move(payload)),
      responder_(std::move(responder)),
      answered_(std::make_shared<std::atomic<bool>>(false)) {}

void Invocation::answer(Answer a) {
    // The atomic exchange lets the first answer through and drops later ones, even when two
    // threads answer at once.
    if (answered_->exchange(true)) return;
    if (responder_) responder_(std::move(a));
}

void Invocation::resolve(const nlohmann::ordered_json& result) { answer({true, result.dump()}); }

// The error is sent as a JSON string, quotes and escapes included, so the receiver can parse both
// kinds of answer alike.
void Invocation::reject(std::string_view error) { answer({false, nlohmann::json(std::string(error)).dump()}); }

void answer_outcome(Invocation& invocation, const Outcome& outcome) {
    if (outcome)
        invocation.resolve(*outcome);
    else
        invocation.reject(outcome.error());
}

Call::Call(Invocation& invocation, AppHandle* handle) : invocation_(invocation), handle_(handle) {}

std::expected<const nlohmann::json*, std::string> Call::lookup(std::string_view key) const {
    // The two messages nest: key `id` of command `open` gives "invalid args `id` for command
    // `open`: command open expected a value for key id but the IPC call used a bytes payload".
    if (std::holds_alternative<Bytes>(invocation_.payload()))
        return std::unexpected(invalid_args_error(key, command(), bytes_payload_error(command(), key)));
    const auto& json = std::get<nlohmann::json>(invocation_.payload());
    // A null pointer means the key is absent, and a payload that is no object counts as having no
    // keys. A key present with a JSON null yields a valid pointer instead, so the caller can tell
    // the two apart.
    if (!json.is_object()) return nullptr;
    auto it = json.find(key);
    return it == json.end() ? nullptr : &*it;
}

void CommandTable::add_sync(std::string name, SyncBody body) {
    // Registering a name again replaces the earlier entry, whether that one was sync or async.
    commands_[std::move(name)] = Entry{false, std::move(body), {}};
}

void CommandTable::add_async(std::string name, AsyncBody body) {
    commands_[std::move(name)] = Entry{true, {}, std::move(body)};
}

void CommandTable::add_task(std::string name, SyncBody body) {
    // Gives a plain function the async route: it runs on the executor instead of the dispatching
    // thread. The coroutine reads `body` from the closure, which therefore has to outlive it;
    // run_async ensures that by holding its own copy while it waits.
    add_async(std::move(name), [body = std::move(body)](Call& call) -> asio::awaitable<Outcome> {
        co_return body(call);
    });
}

bool CommandTable::contains(std::string_view name) const { return commands_.contains(std::string(name)); }

void CommandTable::set_executor_source(std::function<asio::any_io_executor()> source) {
    executor_source_ = std::move(source);
}

namespace {

// A body that throws is a fault of that body; the caller still gets one answer.
template <class F>
Outcome guarded(F&& f) {
    try {
        return f();
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    } catch (...) {
        return std::unexpected(std::string("command failed"));
    }
}

// One async command to its answer. A coroutine function that owns its parameters, not a capturing
// coroutine lambda (src/README.md, "Coroutines and g++ 12").
asio::awaitable<void> run_async(std::shared_ptr<Invocation> owned, AsyncBody body, AppHandle* handle) {
    // `call` refers to the invocation, which `owned` keeps alive in the coroutine frame across
    // suspensions.
    Call call(*owned, handle);
    Outcome outcome;
    try {
        outcome = co_await body(call);
    } catch (const std::exception& e) {
        outcome = std::unexpected(std::string(e.what()));
    }
    answer_outcome(*owned, outcome);
}

}  // namespace

bool CommandTable::dispatch(Invocation&& invocation, AppHandle* handle) const {
    auto it = commands_.find(invocation.command());
    // False leaves the invocation unanswered and not moved from, so the caller can still reply to
    // it.
    if (it == commands_.end()) return false;
    const Entry& entry = it->second;
    if (!entry.async) {
        Call call(invocation, handle);
        answer_outcome(invocation, guarded([&] { return entry.sync(call); }));
        return true;
    }
    if (!executor_source_) {
        // The command exists, so the result is still true; the rejection is its answer.
        invocation.reject("the async runtime is not available");
        return true;
    }
    // The caller's invocation may be gone before the coroutine finishes, so it moves to shared
    // ownership.
    auto owned = std::make_shared<Invocation>(std::move(invocation));
    // The executor source is asked at each async dispatch, not at registration, so commands can be
    // added before a runtime exists. The handle is passed as a bare pointer and must outlive the
    // coroutine.
    asio::co_spawn(executor_source_(), run_async(std::move(owned), entry.coroutine, handle), asio::detached);
    return true;
}

}  // namespace mirrowdale::shell_logic
