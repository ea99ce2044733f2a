/*
 * Reads, merges and rewrites the settings file of a data folder. Writes of the file end in
 * `replace_settings_file`, which takes the process-wide lock, saves a copy of unparsable content
 * and then replaces the file. Changing a section holds the same lock from the read to the write,
 * so two threads cannot lose each other's changes. Plain reads take no lock. Defaults are laid
 * under the stored values only in what callers receive, and are not added to the file by an
 * update.
 */
#include "db/settings_store.hpp"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <ctime>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <system_error>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "db/settings_defaults.hpp"
#include "util/atomic_file.hpp"
#include "util/json.hpp"
#include "util/log.hpp"

namespace mirrowdale::db::settings {

namespace fs = std::filesystem;

namespace {

constexpr const char* kSettingsLogTarget = "mirrowdale_lib::routes::settings";

// Recursive because `update_settings_section` holds the lock while `replace_settings_file` takes
// it again on the same thread; a plain mutex would deadlock there. It orders the threads of this
// process only, not other processes.
std::recursive_mutex& settings_mutex() {
    static std::recursive_mutex mutex;
    return mutex;
}

fs::path settings_path(const fs::path& dir) { return dir / kSettingsFileName; }

// The file's bytes, or nothing when it is missing or cannot be read.
std::optional<std::string> read_bytes(const fs::path& file) {
    std::error_code ec;
    if (!fs::exists(file, ec) || ec) return std::nullopt;
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    // The extra parentheses round the first iterator keep this from being parsed as a function
    // declaration.
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    return bytes;
}

// A file about to be replaced that holds something we cannot read as JSON is kept under a
// stamped name first: it may be a user's hand edit with one typo in it.
void keep_unparsable_copy(const fs::path& file) {
    auto bytes = read_bytes(file);
    // Nothing is kept for a missing or empty file, nor for valid JSON of any type.
    if (!bytes || bytes->empty() || util::parse_json(*bytes)) return;
    const std::string stamp = fmt::format("{:%Y%m%dT%H%M%SZ}", fmt::gmtime(std::time(nullptr)));
    fs::path copy = file;
    copy += ".corrupt-" + stamp;
    std::error_code ec;
    // Two copies within one second would share a name, so the second gets "-1" after the stamp,
    // the third "-2", and so on.
    for (int n = 1; fs::exists(copy, ec); ++n) {
        copy = file;
        copy += fmt::format(".corrupt-{}-{}", stamp, n);
    }
    // The copy can hold the same private values as the settings file, hence owner only. If it
    // cannot be written, that is logged and the replacement still goes ahead.
    auto written = util::write_file_atomic(copy, *bytes, {.owner_only = true});
    if (!written) {
        util::log::warn(kSettingsLogTarget, "[Settings] Could not keep a copy of unreadable {}: {}", file.string(),
                        written.error());
        return;
    }
    util::log::warn(kSettingsLogTarget, "[Settings] {} was not valid JSON; kept its content as {}", file.string(),
                    copy.string());
}

}  // namespace

SettingsFileLock lock_settings_file() { return SettingsFileLock(settings_mutex()); }

// Missing and unparsable files both read as an empty object. Valid JSON of another type, such as a
// list, is returned as it stands, so callers must test `is_object` before looking up keys.
json read_settings_file(const fs::path& dir) {
    auto bytes = read_bytes(settings_path(dir));
    if (!bytes) return json::object();
    auto parsed = util::parse_json(*bytes);
    if (!parsed) return json::object();
    return std::move(*parsed);
}

// Objects merge at every depth; anything else is taken whole from `stored`, including null or a
// value of another type. Defaults {"a": 1, "b": {"c": 2, "d": 3}} with stored {"b": {"c": 5}, "e":
// 6} give {"a": 1, "b": {"c": 5, "d": 3}, "e": 6}: unknown keys survive.
json merge_settings_defaults(const json& defaults, const json& stored) {
    if (!defaults.is_object() || !stored.is_object()) return stored;
    json result = defaults;
    for (const auto& [key, value] : stored.items()) {
        auto it = defaults.find(key);
        result[key] = it != defaults.end() ? merge_settings_defaults(*it, value) : value;
    }
    return result;
}

json with_default_settings(const json& stored) { return merge_settings_defaults(default_settings(), stored); }

json get_settings_section(const fs::path& dir, std::string_view name) {
    const json stored_tree = read_settings_file(dir);
    const json defaults = default_settings();
    const std::string key(name);
    // `operator[]` on a const json requires the key to exist, so `contains` comes first. A section
    // without defaults starts from an empty object.
    const json section_default = defaults.contains(key) ? defaults[key] : json::object();
    const json stored = stored_tree.is_object() && stored_tree.contains(key) ? stored_tree[key] : json::object();
    return merge_settings_defaults(section_default, stored);
}

// Reads the file without merging defaults, and any failure answers false, which is also the
// default. Only a JSON true counts: 1 or "true" gives false.
bool local_network_enabled(const fs::path& dir) {
    std::ifstream in(settings_path(dir), std::ios::binary);
    if (!in) return false;
    std::stringstream text;
    text << in.rdbuf();
    // The last argument turns exceptions off; a syntax error comes back as a discarded value
    // instead.
    auto value = json::parse(text.str(), nullptr, false);
    if (value.is_discarded() || !value.is_object()) return false;
    auto network = value.find("network");
    if (network == value.end() || !network->is_object()) return false;
    auto flag = network->find("local_network_enabled");
    return flag != network->end() && flag->is_boolean() && flag->get<bool>();
}

std::string format_settings(const json& tree) { return util::to_pretty(tree); }

namespace {

// The writer's process id in ".settings.json.tmp-{pid}-{n}-{hex}", when the name has that form.
std::optional<pid_t> temporary_writer(std::string_view name) {
    const std::string prefix = fmt::format(".{}.tmp-", kSettingsFileName);
    if (!name.starts_with(prefix)) return std::nullopt;
    name.remove_prefix(prefix.size());
    // For ".settings.json.tmp-4211-0-ab" the rest is "4211-0-ab": the dash is at 4 and the digits
    // before it give 4211.
    auto dash = name.find('-');
    if (dash == 0 || dash == std::string_view::npos) return std::nullopt;
    pid_t pid = 0;
    auto [end, ec] = std::from_chars(name.data(), name.data() + dash, pid);
    // The number must fill the whole stretch before the dash and fit a `pid_t`. Zero must not
    // pass, since `kill` would take it as the caller's process group.
    if (ec != std::errc() || end != name.data() + dash || pid <= 0) return std::nullopt;
    return pid;
}

}  // namespace

std::size_t remove_stale_settings_temporaries(const fs::path& dir) {
    auto lock = lock_settings_file();
    std::size_t removed = 0;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir, ec)) {
        auto writer = temporary_writer(entry.path().filename().native());
        if (!writer) continue;
        // A writer that still runs (another process of this data folder) keeps its file.
        if (*writer == ::getpid() || ::kill(*writer, 0) == 0 || errno != ESRCH) continue;
        // The writer is known to be gone here. Signal 0 delivers nothing and only tests for the
        // process; ESRCH alone means there is none, while EPERM means it runs under another user.
        std::error_code kind;
        // `symlink_status` does not follow links, so a link with a matching name is left alone.
        if (!fs::is_regular_file(entry.symlink_status(kind))) continue;
        if (::unlink(entry.path().c_str()) == 0) ++removed;
    }
    return removed;
}

std::expected<void, std::string> replace_settings_file(const fs::path& dir, const json& tree) {
    const std::string text = format_settings(tree);
    auto lock = lock_settings_file();
    const fs::path file = settings_path(dir);
    // Has to come before the write, which replaces the only copy of the old content, and under the
    // lock, so that no other thread here changes the file in between.
    keep_unparsable_copy(file);
    // Owner only: the file holds the family-mode PIN hash.
    return util::write_file_atomic(file, text, {.owner_only = true});
}

// Drops a top-level "jwt_secret" so that it is not written to the file. The caller's tree is left
// unchanged, and is copied only when the key is there.
std::expected<void, std::string> save_settings_file(const fs::path& dir, const json& tree) {
    if (!tree.is_object() || !tree.contains("jwt_secret")) return replace_settings_file(dir, tree);
    json copy = tree;
    copy.erase("jwt_secret");
    return replace_settings_file(dir, copy);
}

std::expected<json, std::string> update_settings_section(const fs::path& dir, std::string_view name,
                                                          const json& updates) {
    const std::string key(name);
    json merged;
    {
        auto lock = lock_settings_file();
        json tree = read_settings_file(dir);
        // Refuses to overwrite valid JSON of another type. An unparsable file does not stop here:
        // it reads as empty, and the save keeps its content under another name.
        if (!tree.is_object()) return std::unexpected(std::string("Settings file is not a JSON object"));
        const json stored = tree.contains(key) ? tree[key] : json::object();
        // The stored section takes the place of the defaults, so updates win and keys they do not
        // name stay. Stored {"local_port": 9000} with {"upnp_enabled": true} keeps both. A null is
        // stored as null; it does not remove the key.
        merged = merge_settings_defaults(stored, updates);
        tree[key] = merged;
        auto saved = save_settings_file(dir, tree);
        if (!saved) return std::unexpected(fmt::format("IO error: {}", saved.error()));
    }
    // Added after the file is written, so the caller sees a full section while the file keeps only
    // the stored and updated keys.
    const json defaults = default_settings();
    const json section_default = defaults.contains(key) ? defaults[key] : json::object();
    return merge_settings_defaults(section_default, merged);
}

}  // namespace mirrowdale::db::settings
