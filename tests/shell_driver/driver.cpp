// The driver's entry and its hooks into the shell: the self-test's message handler and scripts,
// the picker's scripted answer, the native player's drive.

#include "shell_driver/driver.hpp"

#include <cstdlib>
#include <iostream>
#include <string_view>

#include "config/app_context.hpp"
#include "native_video/state.hpp"
#include "util/log.hpp"

namespace mirrowdale::shell_driver {

namespace {

// Puts test hooks into the running shell. The exported function at the end builds the driver from
// what the host hands over. When the web view is created the driver may start the native drive
// and, with the self-test on, adds a message handler and a script for each document's start. Each
// finished load of a local page then runs a journey or, when none is named, the self-test, and the
// page's reports come back through the handler to standard output.
constexpr std::string_view kShellTarget = "mirrowdale_lib::shell";

// An unset variable and an empty one both read as empty text.
std::string environment(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

std::vector<std::string> comma_list(std::string_view rest) {
    std::vector<std::string> items;
    while (!rest.empty()) {
        const auto comma = rest.find(',');
        // Empty items are passed over: "a,,b," gives a and b. Without a comma the rest of the text
        // is taken whole, which also ends the loop.
        if (comma != 0) items.emplace_back(rest.substr(0, comma));
        rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
    }
    return items;
}

bool page_is_local(WebKitWebView* view) {
    const gchar* uri = webkit_web_view_get_uri(view);
    // The slash after the origin keeps out an address whose host merely begins with the same text.
    return uri != nullptr && std::string_view(uri).starts_with(std::string(config::kAppOrigin) + "/");
}

class WindowTestDriver final : public shell::ShellDriver {
public:
    explicit WindowTestDriver(const shell::ShellDriverHost& host)
        : app_(host.app),
          hide_(host.hide_to_tray_script),
          restore_(host.restore_script),
          self_test_(environment("MIRROWDALE_SHELL_SELF_TEST") == "1") {}

    void webview_created(WebKitWebView* view, WebKitUserContentManager* content) override {
        // Stands before the self-test check, so the native drive also works with the self-test
        // off. Without a clip the observer stays null, and that is what overlay_observer returns.
        if (const auto clip = environment("MIRROWDALE_TEST_NATIVE_OPEN"); !clip.empty())
            observer_ = start_native_drive(app_, clip);
        if (!self_test_) return;
        // The name has to match both the signal's detail below and the messageHandlers entry the
        // page scripts post to.
        webkit_user_content_manager_register_script_message_handler(content, "mirrowdale_selftest");
        g_signal_connect(content, "script-message-received::mirrowdale_selftest", G_CALLBACK(on_report), nullptr);
        // The page's console goes to standard output, so the suites' logs show its errors.
        webkit_settings_set_enable_write_console_messages_to_stdout(webkit_web_view_get_settings(view), TRUE);
        const gchar* allow[] = {"mirrowdale://*/*", nullptr};
        WebKitUserScript* watch =
            webkit_user_script_new(fade_watch_script().c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
        webkit_user_content_manager_add_script(content, watch);
        // The content manager holds its own reference, so the one from creation is given back.
        webkit_user_script_unref(watch);
        g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), this);
    }

    bool pick_files(const shell_logic::FileDialogOptions&,
                    std::function<void(std::vector<std::string>)>& done) override {
        const char* picked = std::getenv("MIRROWDALE_TEST_PICKED_PATH");
        // Returning false leaves done untouched, because it is moved from only when the driver
        // answers.
        if (!self_test_ || picked == nullptr) return false;
        util::log::warn(kShellTarget, "[Shell] self-test: the file picker answers {}", picked);
        // The answer is posted to the GUI thread's queue instead of being given inside this call,
        // so the lambda owns both the callback and the path.
        app_.post_to_gui([done = std::move(done), path = std::string(picked)] { done({path}); });
        return true;
    }

    std::shared_ptr<native_video::platform::OverlayObserver> overlay_observer() override { return observer_; }

    // The program starts with the native renderer unavailable and safe mode on; the native
    // player's window test plays through the test helper with both switched.
    void app_ready() override {
        if (environment("MIRROWDALE_TEST_NATIVE_RENDERER") != "1") return;
        if (auto state = app_.states().get<native_video::NativeVideoState>()) state->set_native_renderer(true, false);
    }

private:
    static void on_report(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer) {
        G_GNUC_BEGIN_IGNORE_DEPRECATIONS
        JSCValue* value = webkit_javascript_result_get_js_value(result);
        G_GNUC_END_IGNORE_DEPRECATIONS
        gchar* text = jsc_value_to_string(value);
        // Ending the line with endl flushes it, so a suite reading the output sees each report at
        // once.
        std::cout << "[ShellSelfTest] " << (text != nullptr ? text : "") << std::endl;
        g_free(text);
    }

    static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self) {
        // Load events come several times for each page; only the finished one counts. A reload
        // runs the script again, which the autostart journey depends on.
        if (event != WEBKIT_LOAD_FINISHED || !page_is_local(view)) return;
        auto script = journey_script();
        if (script.empty()) {
            const auto* driver = static_cast<WindowTestDriver*>(self);
            const auto gallery = environment("MIRROWDALE_TEST_GALLERY_TILES");
            script = self_test_script(
                std::getenv("MIRROWDALE_TEST_PICKED_PATH") != nullptr, gallery.empty() ? 0 : std::atoi(gallery.c_str()),
                comma_list(environment("MIRROWDALE_TEST_VIDEO_NAMES")), driver->hide_, driver->restore_);
        }
        // The value of the script is dropped; its results arrive through on_report.
        webkit_web_view_evaluate_javascript(view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
    }

    shell_logic::AppHandle& app_;
    std::string hide_, restore_;
    bool self_test_;
    std::shared_ptr<native_video::platform::OverlayObserver> observer_;
};

}  // namespace

}  // namespace mirrowdale::shell_driver

// The entry the shell looks up in this module (shell::kShellDriverEntry).
extern "C" __attribute__((visibility("default"))) std::unique_ptr<mirrowdale::shell::ShellDriver>
mirrowdale_make_shell_driver(const mirrowdale::shell::ShellDriverHost& host) {
    return std::make_unique<mirrowdale::shell_driver::WindowTestDriver>(host);
}
