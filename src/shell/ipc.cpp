// The IPC transport between the page and the desktop side: one script-message handler with
// reply. The page's bridge sends one JSON text per call holding the per-process secret, the
// command name and its arguments; the answer goes back as the JSON text of {ok, value | error},
// which the bridge turns into a resolved or rejected promise.
//
// A call is taken only from the top frame of our own page: the bridge (and so the secret) is
// injected into the top frame of app-scheme pages alone, and the webview's current page must be
// of the app origin when the message arrives.

#include <cstring>

#include "shell/gtk_shell_impl.hpp"
#include "util/log.hpp"

namespace mirrowdale::shell {

namespace {

constexpr const char* kIpcLogTarget = "mirrowdale_lib::shell::ipc";

// Holds the reply until the one answer is delivered on the GUI thread.
struct PendingReply {
    explicit PendingReply(WebKitScriptMessageReply* r) : reply(webkit_script_message_reply_ref(r)) {}
    ~PendingReply() { webkit_script_message_reply_unref(reply); }
    // One reference per holder: a copy would give it back twice.
    PendingReply(const PendingReply&) = delete;
    PendingReply& operator=(const PendingReply&) = delete;
    WebKitScriptMessageReply* reply;
};

// Answers are built as string values in a script context of our own; WebKit serialises them to
// the page.
JSCContext* reply_context() {
    static JSCContext* context = jsc_context_new();
    return context;
}

bool same_secret(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

}  // namespace

void GtkShell::handle_ipc_message(JSCValue* message, WebKitScriptMessageReply* reply) {
    auto pending = std::make_shared<PendingReply>(reply);
    shell_logic::Responder responder = [this, pending](shell_logic::Answer answer) {
        std::string envelope = answer.ok ? "{\"ok\":true,\"value\":" + answer.json + "}"
                                         : "{\"ok\":false,\"error\":" + answer.json + "}";
        auto deliver = [pending, envelope = std::move(envelope)] {
            JSCValue* value = jsc_value_new_string(reply_context(), envelope.c_str());
            webkit_script_message_reply_return_value(pending->reply, value);
            g_object_unref(value);
        };
        if (is_gui_thread())
            deliver();
        else
            post_to_gui(std::move(deliver));
    };

    nlohmann::json call;
    if (jsc_value_is_string(message)) {
        gchar* text = jsc_value_to_string(message);
        call = nlohmann::json::parse(text != nullptr ? text : "", nullptr, false);
        g_free(text);
    }
    const bool well_formed = call.is_object() && call.contains("cmd") && call["cmd"].is_string() &&
                             call.contains("secret") && call["secret"].is_string();
    if (!well_formed || !same_secret(call["secret"].get<std::string>(), ipc_secret_) || !page_is_local()) {
        const gchar* uri = webkit_web_view_get_uri(webview_);
        util::log::warn(kIpcLogTarget, "[Ipc] refused a call that did not come from the application's page ({})",
                        uri != nullptr ? uri : "no page");
        shell_logic::Invocation refused("", nlohmann::json::object(), responder);
        refused.reject("IPC calls are only accepted from the application's own page");
        return;
    }

    std::string command = call["cmd"].get<std::string>();
    // The page names shell operations "area|operation"; inside the shell they are
    // "plugin:area|operation". Application command names never hold "|".
    if (!command.starts_with("plugin:") && command.find('|') != std::string::npos) command = "plugin:" + command;
    shell_logic::Payload payload = nlohmann::json::object();
    if (auto bytes = call.find("bytes"); bytes != call.end() && bytes->is_array()) {
        shell_logic::Bytes raw;
        raw.reserve(bytes->size());
        for (const auto& b : *bytes) raw.push_back(static_cast<std::uint8_t>(b.is_number_unsigned() ? b.get<unsigned>() : 0));
        payload = std::move(raw);
    } else if (auto args = call.find("args"); args != call.end()) {
        payload = *args;
    }

    if (command.starts_with("plugin:") && context_.permissions->is_area_operation(command)) {
        config::Caller caller{"main", "main", true, webkit_web_view_get_uri(webview_)};
        auto admitted = context_.permissions->admit(command, caller);
        shell_logic::Invocation invocation(command, std::move(payload), responder);
        if (!admitted) {
            invocation.reject(admitted.error());
            return;
        }
        nlohmann::json args = std::holds_alternative<nlohmann::json>(invocation.payload())
                                  ? std::get<nlohmann::json>(invocation.payload())
                                  : nlohmann::json::object();
        run_shell_operation(*this, command, args, responder);
        return;
    }

    shell_logic::Invocation invocation(command, std::move(payload), responder);
    if (!commands_.dispatch(std::move(invocation), this)) invocation.reject(shell_logic::command_not_found_error(command));
}

}  // namespace mirrowdale::shell
