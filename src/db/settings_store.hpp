#pragma once
// settings.json: reading it, merging stored sections over their defaults, and writing it.
//
// Reading never fails: a missing, unreadable or unparsable file reads as an empty object, and no
// reader needs a lock, because every write replaces the file whole (temporary file, sync,
// rename), so a reader sees the old file or the new one.  Every read-change-write of any
// settings.json in the process holds one process-wide lock, so that no writer overwrites a change
// made after it read the file.  Before a write replaces a file that does not parse, the old bytes
// are kept beside it as "settings.json.corrupt-<stamp>"; what a user had is never silently lost.
// Written files are mode 0600.  The written form is two-space indented JSON with sorted keys, no final newline, and never the
// top-level `jwt_secret`.

#include <expected>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace mirrowdale::db::settings {

using nlohmann::json;

inline constexpr std::string_view kSettingsFileName = "settings.json";

// Held across a read-change-write of a settings file.  Recursive, so that a caller holding it may
// use the writers below, which take it as well.
using SettingsFileLock = std::unique_lock<std::recursive_mutex>;
SettingsFileLock lock_settings_file();

// The parsed settings.json of `dir`, whatever JSON it holds; an empty object when it is missing,
// unreadable or not valid JSON.
json read_settings_file(const std::filesystem::path& dir);

// Stored values win at every depth; objects merge key by key, everything else is replaced whole.
json merge_settings_defaults(const json& defaults, const json& stored);

// The whole defaults tree with the stored tree merged over it.
json with_default_settings(const json& stored);

// One section as the application sees it: the stored section merged over its defaults.
json get_settings_section(const std::filesystem::path& dir, std::string_view name);

// Whether the stored settings switch local-network access on: only a JSON true in
// `network.local_network_enabled` of `dir`'s settings.json counts; the built-in defaults do not.
bool local_network_enabled(const std::filesystem::path& dir);

// Writes exactly `tree` in the written form: for writers that must carry every key along, such
// as the identity writer, which must not drop a legacy `jwt_secret` before it has been moved.
std::expected<void, std::string> replace_settings_file(const std::filesystem::path& dir, const json& tree);

// Writes the whole tree in the written form, without its top-level `jwt_secret`.  The error is
// the cause's text.
std::expected<void, std::string> save_settings_file(const std::filesystem::path& dir, const json& tree);

// Merges `updates` over the stored section, writes the file and answers the section over its
// defaults.  Errors: "Settings file is not a JSON object" (nothing written) and "IO error: {}".
std::expected<json, std::string> update_settings_section(const std::filesystem::path& dir,
                                                          std::string_view name, const json& updates);

// Removes the temporary files that a write cut short (the process killed between creating and
// renaming it) left beside settings.json: ".settings.json.tmp-{pid}-…" regular files whose
// process no longer runs. Called at start, before anything writes the file. Answers how many went.
std::size_t remove_stale_settings_temporaries(const std::filesystem::path& dir);

// The written form of a tree: two-space indentation, sorted keys, no trailing newline.
std::string format_settings(const json& tree);

}  // namespace mirrowdale::db::settings
