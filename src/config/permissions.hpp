#pragma once
// The permission table of the main window: which operations of the shell and its plug-ins a page
// may call. It is fixed when the program is built. Only the window labelled "main" holds grants,
// and only for local pages (the program's own embedded assets), so a page of any other origin can
// call none of them. The application's own IPC commands are not area operations and never pass
// through this table.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace mirrowdale::config {

struct PermissionRule {
    std::string name;
    std::vector<std::string> allowed_operations;
    std::vector<std::string> denied_operations;
    std::optional<std::string> description;
    std::optional<std::vector<nlohmann::json>> allowed_scope;
    std::optional<std::vector<nlohmann::json>> denied_scope;
    std::optional<std::vector<std::string>> platforms;
    std::optional<std::uint64_t> version;
};

struct PermissionSet {
    std::string name;
    std::string description;
    std::vector<std::string> permissions;  // rule names of the area (the umbrella: whole default sets)
};

// One area's catalogue: an allow and a deny rule for each of its operations, and its default set.
struct PermissionArea {
    std::string name;                              // "core:window", "dialog", …
    std::string invoke_prefix;                     // "plugin:window|", "plugin:dialog|"
    std::vector<std::string> operations;           // in catalogue order
    PermissionSet default_set;
    std::map<std::string, PermissionRule> rules;   // by name
};

struct OperationScope {
    std::vector<nlohmann::json> allowed;
    std::vector<nlohmann::json> denied;
};

struct OperationGrant {
    bool local = true;               // pages of the embedded assets; otherwise remote_pattern
    std::string remote_pattern;
    std::vector<std::string> window_patterns;
    std::vector<std::string> webview_patterns;
    std::optional<std::uint64_t> scope_id;
};

// Who is calling: the window's and webview's labels and whether the page is one of our own.
struct Caller {
    std::string window_label;
    std::string webview_label;
    bool local_page = false;
    std::string page_url;
};

class GrantTable {
public:
    // Keys are the full operation names as a page calls them ("plugin:window|minimize").
    std::map<std::string, std::vector<OperationGrant>> allowed;
    std::map<std::string, std::vector<OperationGrant>> denied;
    std::map<std::uint64_t, OperationScope> command_scopes;
    std::map<std::string, OperationScope> global_scopes;
    std::vector<PermissionArea> areas;

    // True when `command` names an operation of some area's catalogue.
    bool is_area_operation(std::string_view command) const;
    // Admits or refuses a call of an area operation. On admission, the scopes of the matching
    // grants; on refusal "Command {} not allowed by ACL".
    std::expected<std::vector<const OperationScope*>, std::string> admit(std::string_view command,
                                                                         const Caller& caller) const;
};

// Builds the table: seventeen areas, 187 operations, and the grants of the main window.
GrantTable build_grant_table();

// Glob over labels: "*" any run, "?" one character; everything else literal.
bool glob_match(std::string_view pattern, std::string_view text);
// True when an http(s) URL is admitted by the scope's allowed {"url": pattern} values and by none
// of its denied ones. On refusal the fetch fails with "url not allowed on the configured scope: {}".
bool url_in_scope(const OperationScope& scope, std::string_view url);
// The link opener's own filter: mailto:, tel:, http:// and https:// targets with at least two
// more characters, the first a word character.
bool opener_target_allowed(std::string_view target);

}  // namespace mirrowdale::config
