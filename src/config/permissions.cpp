/*
 * Decides which shell commands a page may run and which addresses a scope covers.
 * build_grant_table turns the catalogue of areas into named rules, then expands the application's
 * grants into a map from full command names, such as "plugin:http|fetch", to the grants for them.
 * GrantTable::admit looks a command up there, compares each grant with the calling window and
 * page, and returns the scopes of those that match. url_in_scope tests an address against one such
 * scope. A command without a matching grant is refused, so a new operation needs both a catalogue
 * entry and a grant.
 */
#include "config/permissions.hpp"

#include <regex>

#include <fmt/format.h>

namespace mirrowdale::config {

namespace {

// One area as written here: its catalogue and which operations its default set holds.
struct AreaSource {
    // The name that grants use. It can differ from the plugin part: the operations of "shell" are
    // invoked under "plugin:opener|".
    const char* name;
    const char* plugin;  // the part between "plugin:" and "|"
    // Operations whose allow rules make up "area:default".
    std::vector<const char*> defaults;
    // Operations that get rules too but stay out of the default set, so each must be granted by
    // name.
    std::vector<const char*> others;
};

// Being listed here makes an operation known but does not open it. "read_text" of the clipboard
// area, for example, has rules, yet application_grants names only "allow-write-image" there.
std::vector<AreaSource> area_sources() {
    return {
        {"core:app", "app",
         {"version", "name", "shell_version", "identifier", "bundle_type", "register_listener", "remove_listener"},
         {"app_hide", "app_show", "default_window_icon", "fetch_data_store_identifiers", "remove_data_store",
          "set_app_theme", "set_dock_visibility"}},
        {"core:event", "event", {"listen", "unlisten", "emit", "emit_to"}, {}},
        {"core:image", "image", {"new", "from_bytes", "from_path", "rgba", "size"}, {}},
        {"core:menu", "menu",
         {"new", "append", "prepend", "insert", "remove", "remove_at", "items", "get", "popup", "create_default",
          "set_as_app_menu", "set_as_window_menu", "text", "set_text", "is_enabled", "set_enabled",
          "set_accelerator", "set_as_windows_menu_for_nsapp", "set_as_help_menu_for_nsapp", "is_checked",
          "set_checked", "set_icon"},
         {}},
        {"core:path", "path",
         {"resolve_directory", "resolve", "normalize", "join", "dirname", "extname", "basename", "is_absolute"},
         {}},
        {"core:resources", "resources", {"close"}, {}},
        {"core:tray", "tray",
         {"new", "get_by_id", "remove_by_id", "set_icon", "set_menu", "set_tooltip", "set_title", "set_visible",
          "set_temp_dir_path", "set_icon_as_template", "set_show_menu_on_left_click"},
         {}},
        {"core:webview", "webview",
         {"get_all_webviews", "webview_position", "webview_size", "internal_toggle_devtools"},
         {"clear_all_browsing_data", "create_webview", "create_webview_window", "print", "reparent",
          "set_webview_auto_resize", "set_webview_background_color", "set_webview_focus", "set_webview_position",
          "set_webview_size", "set_webview_zoom", "webview_close", "webview_hide", "webview_show"}},
        {"core:window", "window",
         {"get_all_windows", "scale_factor", "inner_position", "outer_position", "inner_size", "outer_size",
          "is_fullscreen", "is_minimized", "is_maximized", "is_focused", "is_decorated", "is_resizable",
          "is_maximizable", "is_minimizable", "is_closable", "is_visible", "is_enabled", "title",
          "current_monitor", "primary_monitor", "monitor_from_point", "available_monitors", "cursor_position",
          "theme", "is_always_on_top", "internal_toggle_maximize"},
         {"close", "minimize", "maximize", "unmaximize", "start_dragging", "start_resize_dragging", "center",
          "create", "destroy", "hide", "request_user_attention", "set_always_on_bottom", "set_always_on_top",
          "set_background_color", "set_badge_count", "set_badge_label", "set_closable", "set_content_protected",
          "set_cursor_grab", "set_cursor_icon", "set_cursor_position", "set_cursor_visible", "set_decorations",
          "set_effects", "set_enabled", "set_focus", "set_focusable", "set_fullscreen", "set_icon",
          "set_ignore_cursor_events", "set_max_size", "set_maximizable", "set_min_size", "set_minimizable",
          "set_overlay_icon", "set_position", "set_progress_bar", "set_resizable", "set_shadow",
          "set_simple_fullscreen", "set_size", "set_size_constraints", "set_skip_taskbar", "set_theme",
          "set_title", "set_title_bar_style", "set_visible_on_all_workspaces", "show", "toggle_maximize",
          "unminimize"}},
        {"autostart", "autostart", {"enable", "disable", "is_enabled"}, {}},
        {"clipboard-manager", "clipboard-manager", {},
         {"write_image", "clear", "read_image", "read_text", "write_html", "write_text"}},
        {"dialog", "dialog", {"ask", "confirm", "message", "open", "save"}, {}},
        {"http", "http", {"fetch", "fetch_cancel", "fetch_send", "fetch_read_body", "fetch_cancel_body"}, {}},
        {"log", "log", {}, {"log"}},
        {"shell", "opener", {"open_url"}, {"execute", "spawn", "stdin_write", "kill"}},
        {"window-state", "window-state", {"filename", "restore_state", "save_window_state"}, {}},
    };
}

// The shell areas whose default sets the umbrella "core:default" names, in its order.
const std::vector<const char*> kUmbrella = {"core:path",  "core:event",     "core:window",
                                            "core:webview", "core:app",     "core:image",
                                            "core:resources", "core:menu", "core:tray"};

// Operations are written with underscores and rules with hyphens: "allow" and "start_dragging"
// give "allow-start-dragging". Grants must use the hyphenated form, because grant_rules looks
// rules up by exactly this name.
std::string rule_name(const char* verb, const std::string& operation) {
    std::string name = fmt::format("{}-{}", verb, operation);
    for (char& c : name)
        if (c == '_') c = '-';
    return name;
}

// Expands one catalogue entry. Each operation gets an allow rule and a deny rule, but only the
// allow names of the default operations enter the default set.
PermissionArea make_area(const AreaSource& src) {
    PermissionArea area;
    area.name = src.name;
    area.invoke_prefix = fmt::format("plugin:{}|", src.plugin);
    area.default_set.name = "default";
    for (const char* op : src.defaults) {
        area.operations.emplace_back(op);
        area.default_set.permissions.push_back(rule_name("allow", op));
    }
    for (const char* op : src.others) area.operations.emplace_back(op);
    // Runs after both groups have been added, so that operations outside the default set get their
    // rules as well.
    for (const auto& op : area.operations) {
        PermissionRule allow;
        allow.name = rule_name("allow", op);
        allow.allowed_operations = {op};
        PermissionRule deny;
        deny.name = rule_name("deny", op);
        deny.denied_operations = {op};
        // The key is copied from the name before the rule is moved into the map, since a pair
        // builds its first member before its second.
        area.rules.emplace(allow.name, std::move(allow));
        area.rules.emplace(deny.name, std::move(deny));
    }
    return area;
}

// What the application grants the main window, in order: a permission identifier, optionally
// with a scope of allowed values. "area:default" names the area's default set, "area:allow-x" one
// rule, "core:default" the umbrella.
struct GrantEntry {
    std::string permission;
    // When this is empty the resulting grants carry no scope at all, which differs from a scope
    // that allows nothing.
    std::vector<nlohmann::json> scope_allow;
};

// Entries may overlap. "dialog:default" and "dialog:allow-message" both allow "message", so that
// command ends up with two grants, and admit needs only one of them to match.
std::vector<GrantEntry> application_grants() {
    // Host and port are both wildcards, so the two patterns cover http and https addresses with or
    // without a port.
    const std::vector<nlohmann::json> http_scope = {nlohmann::json{{"url", "http://*:*"}},
                                                    nlohmann::json{{"url", "https://*:*"}}};
    return {
        {"core:default", {}},
        {"core:window:default", {}},
        {"core:window:allow-is-maximized", {}},
        {"core:window:allow-close", {}},
        {"core:window:allow-minimize", {}},
        {"core:window:allow-maximize", {}},
        {"core:window:allow-unmaximize", {}},
        {"core:window:allow-start-dragging", {}},
        {"core:window:allow-start-resize-dragging", {}},
        {"clipboard-manager:allow-write-image", {}},
        {"dialog:default", {}},
        {"dialog:allow-message", {}},
        {"dialog:allow-open", {}},
        {"http:default", http_scope},
        {"autostart:default", {}},
        {"window-state:default", {}},
        {"shell:default", {}},
    };
}

// The pointer leads into `areas` and would dangle if the vector grew, so areas must not be added
// while it is in use.
const PermissionArea* find_area(const std::vector<PermissionArea>& areas, std::string_view name) {
    for (const auto& a : areas)
        if (a.name == name) return &a;
    return nullptr;
}

// Adds one grant per operation that the named rules allow.
void grant_rules(GrantTable& table, const PermissionArea& area, const std::vector<std::string>& rules,
                 const std::vector<nlohmann::json>& scope_allow, std::uint64_t& next_scope) {
    for (const auto& rule_name_text : rules) {
        auto rule = area.rules.find(rule_name_text);
        // An unknown rule name is skipped without an error; a misspelt grant shows up only later,
        // as a refused command.
        if (rule == area.rules.end()) continue;
        for (const auto& op : rule->second.allowed_operations) {
            // With `local` true the empty remote pattern is never consulted: the grant covers
            // local pages in the window labelled "main".
            OperationGrant grant{.local = true, .remote_pattern = {}, .window_patterns = {"main"},
                                 .webview_patterns = {}, .scope_id = std::nullopt};
            if (!scope_allow.empty()) {
                // Every operation gets its own id and its own copy of the scope. "http:default" is
                // the one entry with a scope and has five operations, so they take the ids 1 to 5.
                grant.scope_id = next_scope;
                table.command_scopes.emplace(next_scope++, OperationScope{scope_allow, {}});
            }
            // Grants for the same command pile up under one key, for instance
            // "plugin:window|close", in the order of the application's list.
            table.allowed[area.invoke_prefix + op].push_back(std::move(grant));
        }
    }
}

void apply_grant(GrantTable& table, const GrantEntry& entry, std::uint64_t& next_scope) {
    // Must come before the split below, which would yield the area "core". That area has no rules,
    // so nothing would be granted.
    if (entry.permission == "core:default") {
        for (const char* name : kUmbrella)
            if (const auto* area = find_area(table.areas, name))
                grant_rules(table, *area, area->default_set.permissions, entry.scope_allow, next_scope);
        return;
    }
    // Area names may contain a colon themselves, so the last one separates the item:
    // "core:window:allow-close" gives "core:window" and "allow-close".
    auto colon = entry.permission.rfind(':');
    const auto area_name = entry.permission.substr(0, colon);
    const auto item = entry.permission.substr(colon + 1);
    const auto* area = find_area(table.areas, area_name);
    // An entry for an area that is not in the catalogue has no effect.
    if (area == nullptr) return;
    if (item == "default")
        grant_rules(table, *area, area->default_set.permissions, entry.scope_allow, next_scope);
    else
        grant_rules(table, *area, {item}, entry.scope_allow, next_scope);
}

// A grant applies when at least one window or webview pattern fits the caller and the kind of page
// agrees. A grant without any patterns matches nobody.
bool grant_matches(const OperationGrant& grant, const Caller& caller) {
    bool label = false;
    for (const auto& p : grant.window_patterns) label = label || glob_match(p, caller.window_label);
    for (const auto& p : grant.webview_patterns) label = label || glob_match(p, caller.webview_label);
    if (!label) return false;
    // Local and remote grants exclude each other: a remote page gains nothing from a local grant,
    // and a local page gains nothing from a remote one.
    if (grant.local) return caller.local_page;
    return !caller.local_page && glob_match(grant.remote_pattern, caller.page_url);
}

// The parts are kept as written. The port is text and stays empty when the address names none; no
// default is filled in.
struct UrlParts {
    std::string scheme, host, port;
};

std::optional<UrlParts> split_url(std::string_view url) {
    auto sep = url.find("://");
    if (sep == std::string_view::npos) return std::nullopt;
    UrlParts parts{std::string(url.substr(0, sep)), {}, {}};
    auto rest = url.substr(sep + 3);
    // The authority ends at the first slash, question mark or hash, or at the end of the address.
    auto authority = rest.substr(0, rest.find_first_of("/?#"));
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
    auto colon = authority.rfind(':');
    auto bracket = authority.rfind(']');
    // A colon inside brackets belongs to an IPv6 address. "[::1]" therefore has no port, while
    // "[::1]:8080" has the host "[::1]" and the port "8080".
    if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket)) {
        parts.host = std::string(authority.substr(0, colon));
        parts.port = std::string(authority.substr(colon + 1));
    } else {
        parts.host = std::string(authority);
    }
    return parts;
}

bool url_matches_pattern(const UrlParts& url, std::string_view pattern) {
    auto pat = split_url(pattern);
    if (!pat || pat->scheme != url.scheme) return false;
    if (!glob_match(pat->host, url.host)) return false;
    // A port wildcard admits the scheme's default port too, which a URL leaves out.
    if (pat->port == "*") return true;
    return pat->port == url.port;
}

// Values that are not objects with a text "url" are passed over, and an empty list matches
// nothing.
bool scope_list_matches(const std::vector<nlohmann::json>& values, const UrlParts& url) {
    for (const auto& v : values)
        if (v.is_object() && v.contains("url") && v["url"].is_string() &&
            url_matches_pattern(url, v["url"].get<std::string>()))
            return true;
    return false;
}

}  // namespace

// Matches the whole text, not a part of it. A question mark takes exactly one byte, and separators
// such as '/' and '.' get no special treatment.
bool glob_match(std::string_view pattern, std::string_view text) {
    std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
    while (t < text.size()) {
        if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
            ++p;
            ++t;
        } else if (p < pattern.size() && pattern[p] == '*') {
            // The star first stands for nothing. Its place in the pattern and the current place in
            // the text are remembered, so that a later mismatch can return here.
            star = p++;
            mark = t;
        } else if (star != std::string_view::npos) {
            // Lets the last star take one more character and tries again. With "a*c" and "abbc"
            // the mark moves from 1 to 2 to 3, where "c" fits. Only the latest star is retried, so
            // no recursion is needed.
            p = star + 1;
            t = ++mark;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    // Pattern left over at this point means the text ended too early, as with "abc" against "ab".
    return p == pattern.size();
}

bool url_in_scope(const OperationScope& scope, std::string_view url) {
    auto parts = split_url(url);
    // Other schemes are turned away before the scope is read, whatever its patterns say.
    if (!parts || (parts->scheme != "http" && parts->scheme != "https")) return false;
    // A denied entry outweighs an allowed one, and an empty allow list admits no address.
    return scope_list_matches(scope.allowed, *parts) && !scope_list_matches(scope.denied, *parts);
}

bool opener_target_allowed(std::string_view target) {
    // Compiled once, on first use. The closing ".+" demands a further character after the word
    // part, so "tel:12" passes and "tel:1" does not.
    static const std::regex kPattern(R"(^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+)");
    return std::regex_search(target.begin(), target.end(), kPattern);
}

// Asks whether the catalogue knows the command, not whether it is granted:
// "plugin:clipboard-manager|read_text" is true here, though the built table has no grant for it.
bool GrantTable::is_area_operation(std::string_view command) const {
    for (const auto& area : areas) {
        // The prefix ends in "|", so that of "window" cannot also catch the commands of
        // "window-state".
        if (!command.starts_with(area.invoke_prefix)) continue;
        auto op = command.substr(area.invoke_prefix.size());
        for (const auto& known : area.operations)
            if (known == op) return true;
    }
    return false;
}

// On success an empty list means that the command is admitted and no matching grant carries a
// scope. The pointers lead into this table, which must outlive them.
std::expected<std::vector<const OperationScope*>, std::string> GrantTable::admit(std::string_view command,
                                                                                 const Caller& caller) const {
    const std::string key(command);
    auto refused = [&] { return std::unexpected(fmt::format("Command {} not allowed by ACL", command)); };
    // Denials are tried first, so one that fits the caller wins over every allowance.
    if (auto it = denied.find(key); it != denied.end())
        for (const auto& g : it->second)
            if (grant_matches(g, caller)) return refused();
    auto it = allowed.find(key);
    if (it == allowed.end()) return refused();
    std::vector<const OperationScope*> scopes;
    // Kept apart from `scopes` because a matching grant without a scope leaves that list empty and
    // must still admit the command.
    bool any = false;
    for (const auto& g : it->second) {
        if (!grant_matches(g, caller)) continue;
        any = true;
        if (g.scope_id)
            if (auto s = command_scopes.find(*g.scope_id); s != command_scopes.end()) scopes.push_back(&s->second);
    }
    if (!any) return refused();
    return scopes;
}

GrantTable build_grant_table() {
    GrantTable table;
    // All areas have to be in place before the grants are applied, since apply_grant finds them by
    // name and silently ignores those it cannot find.
    for (const auto& src : area_sources()) table.areas.push_back(make_area(src));
    // The umbrella has no rules of its own; its default set names whole default sets.
    PermissionArea umbrella;
    umbrella.name = "core";
    umbrella.invoke_prefix = "plugin:core|";
    umbrella.default_set.name = "default";
    // Gives names such as "core:path:default". They describe the umbrella and are not rule names;
    // apply_grant expands "core:default" from kUmbrella directly.
    for (const char* name : kUmbrella) umbrella.default_set.permissions.push_back(fmt::format("{}:default", name));
    table.areas.push_back(std::move(umbrella));

    // One counter runs through all entries, so no two grants share a scope id.
    std::uint64_t next_scope = 1;
    for (const auto& entry : application_grants()) apply_grant(table, entry, next_scope);
    return table;
}

}  // namespace mirrowdale::config
