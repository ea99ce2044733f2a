#include "services/editing/adjust_leftovers.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "services/editing/adjust_journal.hpp"
#include "util/log.hpp"

namespace mirrowdale::services::editing {

namespace {

namespace fs = std::filesystem;
constexpr std::string_view kLeftoverLogTarget = "mirrowdale_lib::services::editing";
constexpr std::string_view kTemporaryPrefix = ".mirrowdale-adjust-";
constexpr std::string_view kTemporarySuffix = ".mirrowdale-adjusting";
constexpr std::string_view kBackupPrefix = ".mirrowdale-backup-";
constexpr std::string_view kBackupSuffix = ".mirrowdale-backup";

bool all_decimal_digits(std::string_view text) {
    return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

// The writer's process id of "<prefix><pid>-<n><suffix>", when the name has that form.
std::optional<pid_t> writer_of(std::string_view name, std::string_view prefix = kTemporaryPrefix,
                               std::string_view suffix = kTemporarySuffix) {
    if (name.size() < prefix.size() + suffix.size() || !name.starts_with(prefix) || !name.ends_with(suffix))
        return std::nullopt;
    name.remove_prefix(prefix.size());
    name.remove_suffix(suffix.size());
    const auto dash = name.find('-');
    if (dash == std::string_view::npos || !all_decimal_digits(name.substr(0, dash)) ||
        !all_decimal_digits(name.substr(dash + 1)))
        return std::nullopt;
    pid_t pid = 0;
    auto [end, ec] = std::from_chars(name.data(), name.data() + dash, pid);
    if (ec != std::errc() || end != name.data() + dash || pid <= 0) return std::nullopt;
    return pid;
}

// Whether the process `pid` may be an adjustment at work: this one, or one running this program.
// A process that cannot be looked at (another user's) counts as one.
bool may_be_at_work(pid_t pid) {
    if (pid == ::getpid()) return true;
    struct stat theirs {
    }, ours{};
    if (::stat(fmt::format("/proc/{}/exe", pid).c_str(), &theirs) != 0) {
        if (errno == ENOENT) return false;  // no such process
        return ::kill(pid, 0) == 0 || errno != ESRCH;
    }
    if (::stat("/proc/self/exe", &ours) != 0) return true;
    return theirs.st_dev == ours.st_dev && theirs.st_ino == ours.st_ino;
}

}  // namespace

bool pass_over_adjust_temporary(const db::Library& library, const fs::path& path) {
    // A backup is passed over, never imported nor listed as a file the library refuses.
    if (writer_of(path.filename().native(), kBackupPrefix, kBackupSuffix)) return true;
    const auto writer = writer_of(path.filename().native());
    if (!writer) return false;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return true;
    if (may_be_at_work(*writer) || adjustment_file_in_flight(library, path)) return true;
    if (::unlink(path.c_str()) == 0)
        util::log::info(kLeftoverLogTarget, "Removed the leftover of an interrupted adjustment: {}", path.string());
    return true;
}

}  // namespace mirrowdale::services::editing
