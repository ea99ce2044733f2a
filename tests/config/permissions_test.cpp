/*
 * These tests pin down which commands a window may call and which addresses it may reach. A grant
 * table is built once and shared; it lists the operations of each area, the grants per command and
 * the scopes attached to some of them. Calls are admitted by command and caller, fetches are then
 * checked against a scope, and the link opener and the glob matcher are tested by themselves. The
 * exact totals make an added or lost permission fail a test.
 */
#include "config/permissions.hpp"

#include <gtest/gtest.h>

#include <map>

namespace mirrowdale::config {
namespace {

const GrantTable& grant_table() {
    // A single table serves all tests, which also lets a test compare the address of a scope with
    // the one admit() returns.
    static const GrantTable t = build_grant_table();
    return t;
}

// The caller most cases use: window and webview are both labelled "main", the page is local, and
// its address is the application's own.
const Caller kMainLocal{"main", "main", true, "mirrowdale://localhost/index.html"};

TEST(GrantTable, CataloguesAndResolvedGrants) {
    const auto& t = grant_table();
    EXPECT_EQ(t.areas.size(), 17u);
    std::size_t operations = 0, rules = 0;
    for (const auto& area : t.areas) {
        operations += area.operations.size();
        rules += area.rules.size();
        // There are two rules per operation, so the totals below must be 187 and 2 * 187 = 374.
        EXPECT_EQ(area.rules.size(), area.operations.size() * 2) << area.name;
    }
    EXPECT_EQ(operations, 187u);
    EXPECT_EQ(rules, 374u);
    std::size_t grants = 0;
    // Several grants may stand under one command: 112 commands share 141 grants, so 29 of them are
    // repeats.
    for (const auto& [key, list] : t.allowed) grants += list.size();
    EXPECT_EQ(t.allowed.size(), 112u);
    EXPECT_EQ(grants, 141u);
    EXPECT_TRUE(t.denied.empty());
    EXPECT_TRUE(t.global_scopes.empty());
    for (const auto& [key, list] : t.allowed)
        for (const auto& g : list) {
            // Grants hold only for local pages in the window "main". With no webview patterns, the
            // window label is what decides.
            EXPECT_TRUE(g.local);
            EXPECT_EQ(g.window_patterns, std::vector<std::string>{"main"});
            EXPECT_TRUE(g.webview_patterns.empty());
        }
}

TEST(GrantTable, OperationsAndGrantsPerArea) {
    // area → (operations in the catalogue, operations granted to main)
    const std::map<std::string, std::pair<std::size_t, std::size_t>> expected = {
        {"core:app", {14, 7}},      {"core:event", {4, 4}},   {"core:image", {5, 5}},
        {"core:menu", {22, 22}},    {"core:path", {8, 8}},    {"core:resources", {1, 1}},
        {"core:tray", {11, 11}},    {"core:webview", {18, 4}}, {"core:window", {76, 32}},
        {"autostart", {3, 3}},      {"clipboard-manager", {6, 1}}, {"dialog", {5, 5}},
        {"http", {5, 5}},           {"log", {1, 0}},          {"shell", {5, 1}},
        {"window-state", {3, 3}},   {"core", {0, 0}},
    };
    for (const auto& area : grant_table().areas) {
        auto it = expected.find(area.name);
        // An area missing from the list fails here, so a new one cannot slip in uncounted.
        ASSERT_NE(it, expected.end()) << area.name;
        std::size_t granted = 0;
        // Grants are keyed by the invoke prefix and the operation, as in "plugin:window|close",
        // while the area itself is called "core:window". The bool adds 1 for a granted operation,
        // however many grants it has.
        for (const auto& op : area.operations) granted += grant_table().allowed.contains(area.invoke_prefix + op);
        EXPECT_EQ(std::pair(area.operations.size(), granted), it->second) << area.name;
    }
}

TEST(GrantTable, RepeatedGrantsAndFetchScopes) {
    const auto& a = grant_table().allowed;
    // A command granted more than once keeps each grant in its list, rather than merging them.
    EXPECT_EQ(a.at("plugin:window|inner_size").size(), 2u);
    EXPECT_EQ(a.at("plugin:window|is_maximized").size(), 3u);
    EXPECT_EQ(a.at("plugin:window|close").size(), 1u);
    EXPECT_EQ(a.at("plugin:dialog|message").size(), 2u);
    EXPECT_EQ(a.at("plugin:dialog|open").size(), 2u);
    EXPECT_EQ(a.at("plugin:dialog|ask").size(), 1u);
    EXPECT_EQ(a.at("plugin:menu|popup").size(), 1u);

    ASSERT_EQ(grant_table().command_scopes.size(), 5u);
    // Each fetch command has a scope id of its own, even though the five scopes hold the same two
    // addresses.
    const std::pair<const char*, std::uint64_t> fetch[] = {{"plugin:http|fetch", 1}, {"plugin:http|fetch_cancel", 2},
                                                           {"plugin:http|fetch_send", 3}, {"plugin:http|fetch_read_body", 4},
                                                           {"plugin:http|fetch_cancel_body", 5}};
    for (const auto& [op, id] : fetch) {
        ASSERT_EQ(a.at(op).size(), 1u);
        EXPECT_EQ(a.at(op)[0].scope_id, id) << op;
        const auto& scope = grant_table().command_scopes.at(id);
        // Comparing the dumped JSON checks the number and the order of the entries as well as
        // their text.
        EXPECT_EQ(nlohmann::json(scope.allowed).dump(), R"([{"url":"http://*:*"},{"url":"https://*:*"}])");
        EXPECT_TRUE(scope.denied.empty());
    }
    auto scopes = grant_table().admit("plugin:http|fetch_send", kMainLocal);
    ASSERT_TRUE(scopes);
    ASSERT_EQ(scopes->size(), 1u);
    // admit() returns pointers into the table, not copies. This one is scope 3, which belongs to
    // fetch_send.
    EXPECT_EQ(scopes->front(), &grant_table().command_scopes.at(3));
}

TEST(GrantTable, AdmissionOfCalls) {
    struct Case {
        const char* command;
        Caller caller;
        bool admitted;
    };
    const Caller other_window{"settings", "settings", true, "mirrowdale://localhost/index.html"};
    const Caller remote{"main", "main", false, "https://example.org/"};
    // Nearby names can differ: internal_toggle_maximize is granted and toggle_maximize is not. The
    // last cases repeat granted commands from another window and from a remote page, where they
    // are refused.
    const Case cases[] = {
        {"plugin:window|is_maximized", kMainLocal, true},
        {"plugin:window|maximize", kMainLocal, true},
        {"plugin:window|unmaximize", kMainLocal, true},
        {"plugin:window|minimize", kMainLocal, true},
        {"plugin:window|close", kMainLocal, true},
        {"plugin:window|start_dragging", kMainLocal, true},
        {"plugin:window|start_resize_dragging", kMainLocal, true},
        {"plugin:window|internal_toggle_maximize", kMainLocal, true},
        {"plugin:window|set_title", kMainLocal, false},
        {"plugin:window|set_size", kMainLocal, false},
        {"plugin:window|set_position", kMainLocal, false},
        {"plugin:window|set_fullscreen", kMainLocal, false},
        {"plugin:window|set_always_on_top", kMainLocal, false},
        {"plugin:window|show", kMainLocal, false},
        {"plugin:window|hide", kMainLocal, false},
        {"plugin:window|set_focus", kMainLocal, false},
        {"plugin:window|toggle_maximize", kMainLocal, false},
        {"plugin:clipboard-manager|write_image", kMainLocal, true},
        {"plugin:clipboard-manager|read_text", kMainLocal, false},
        {"plugin:clipboard-manager|write_text", kMainLocal, false},
        {"plugin:log|log", kMainLocal, false},
        {"plugin:opener|open_url", kMainLocal, true},
        {"plugin:opener|execute", kMainLocal, false},
        {"plugin:opener|spawn", kMainLocal, false},
        {"plugin:autostart|enable", kMainLocal, true},
        {"plugin:window-state|save_window_state", kMainLocal, true},
        {"plugin:app|version", kMainLocal, true},
        {"plugin:app|app_hide", kMainLocal, false},
        {"plugin:webview|webview_size", kMainLocal, true},
        {"plugin:webview|set_webview_zoom", kMainLocal, false},
        {"plugin:window|is_maximized", other_window, false},
        {"plugin:app|version", other_window, false},
        {"plugin:window|is_maximized", remote, false},
        {"plugin:dialog|open", remote, false},
    };
    for (const auto& c : cases) {
        auto r = grant_table().admit(c.command, c.caller);
        EXPECT_EQ(r.has_value(), c.admitted) << c.command << " from " << c.caller.window_label;
        if (!r) {
            // The refusal names the command but not the caller or the reason.
            EXPECT_EQ(r.error(), std::string("Command ") + c.command + " not allowed by ACL");
        }
    }
}

TEST(GrantTable, ApplicationCommandsAreNoAreaOperations) {
    // Application commands have no area prefix. A known prefix with an unknown operation, or an
    // unknown prefix, is no area operation either.
    for (const char* name : {"backend_status", "quit_app", "get_app_version", "plugin:window|nonsense", "plugin:x|y"})
        EXPECT_FALSE(grant_table().is_area_operation(name)) << name;
    // Belonging to an area does not mean being granted: set_title and log are both refused to the
    // main window above.
    EXPECT_TRUE(grant_table().is_area_operation("plugin:window|set_title"));
    EXPECT_TRUE(grant_table().is_area_operation("plugin:log|log"));
}

TEST(FetchScope, AdmitsEveryHttpAndHttpsUrl) {
    const auto& scope = grant_table().command_scopes.at(1);
    // The scope's wildcards for host and port must also cover a default port, a user part, a query
    // with a fragment, and an IPv6 address.
    for (const char* url : {"http://127.0.0.1:8790/api/images", "https://example.org/", "http://example.org",
                            "https://user@host:8443/path?q=1#f", "http://[::1]:9000/x", "https://192.168.1.5"})
        EXPECT_TRUE(url_in_scope(scope, url)) << url;
    // Other schemes match neither pattern, and text that is not a URL is refused rather than
    // reported as an error.
    for (const char* url : {"ftp://example.org/", "file:///etc/passwd", "ws://host/", "not a url"})
        EXPECT_FALSE(url_in_scope(scope, url)) << url;
    // A copy is narrowed because the table is shared with the other tests.
    OperationScope narrowed = scope;
    narrowed.denied.push_back(nlohmann::json{{"url", "http://169.254.169.254:*"}});
    EXPECT_FALSE(url_in_scope(narrowed, "http://169.254.169.254/latest"));
    EXPECT_TRUE(url_in_scope(narrowed, "http://127.0.0.1/"));
}

TEST(LinkOpener, AdmitsOnlyItsFourPrefixesWithAWordCharacter) {
    for (const char* ok : {"mailto:ab", "tel:12", "http://ab", "https://example.org/x", "mailto:someone@example.org"})
        EXPECT_TRUE(opener_target_allowed(ok)) << ok;
    for (const char* bad : {"/home/user/file", "file:///etc/passwd", "javascript:alert(1)", "http://a", "mailto:a",
                            "https://-x", "ftp://example.org", " https://example.org", ""})
        EXPECT_FALSE(opener_target_allowed(bad)) << bad;
}

TEST(Glob, StarAndQuestionMark) {
    // The pattern must cover the whole text, so "main" does not match "main2".
    EXPECT_TRUE(glob_match("main", "main"));
    EXPECT_FALSE(glob_match("main", "main2"));
    // A star may stand for nothing, whereas a question mark takes exactly one character: "ma?n"
    // needs four letters and so refuses "man".
    EXPECT_TRUE(glob_match("*", ""));
    EXPECT_TRUE(glob_match("m*n", "main"));
    EXPECT_TRUE(glob_match("ma?n", "main"));
    EXPECT_FALSE(glob_match("ma?n", "man"));
    EXPECT_TRUE(glob_match("*.example.*", "api.example.org"));
}

}  // namespace
}  // namespace mirrowdale::config
