/*
 * Finds the text sidecar that belongs to each media file of the selected directories and gathers
 * media that share one sidecar into one group. The candidate rows of all selections are read
 * first, under one common limit, and then go through the grouper one at a time. Groups are keyed
 * by the identity of the sidecar's folder and its file name, lowercased where the file system
 * ignores case, so different spellings of one path meet. A problem with one media file or its
 * sidecar is mostly noted in its group; a selection that cannot be read, or a sidecar that cannot
 * be keyed, ends the whole plan.
 */
#include "services/wd14_sidecar/grouping.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <sqlite3.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <optional>
#include <random>
#include <variant>

#include <fmt/format.h>

#include "db/directory_db.hpp"
#include "db/watched_path.hpp"
#include "util/ascii_text.hpp"
#include "util/try.hpp"

namespace mirrowdale::services::wd14_sidecar {

namespace fs = std::filesystem;
using util::ApiError;

namespace {

// The limit is bound to one row more than is allowed, which lets the caller notice an excess
// without reading every row.
constexpr std::string_view kCandidateQuery =
    "SELECT image_id, original_path FROM image_files WHERE file_exists = 1 AND curation_discarded_at IS NULL "
    "ORDER BY original_path, image_id LIMIT ?1";

// `registered_root` is the resolved root, while `original_path` is still as the database has it
// and is resolved during validation.
struct MediaCandidate {
    std::string library_id;
    std::int64_t directory_id;
    fs::path registered_root;
    std::int64_t image_id;
    std::string original_path;
};

// The answer of one folder's case test, kept for the rest of the operation: a flag or a failure.
using CaseAnswer = std::variant<bool, std::string>;

bool database_file_exists(const fs::path& folder, std::int64_t directory_id) {
    // With the error code form a failing check counts as absent and does not throw.
    std::error_code ec;
    return fs::exists(folder / fmt::format("{}.db", directory_id), ec);
}

std::optional<fs::path> canonical_or_none(const fs::path& path) {
    std::error_code ec;
    auto canonical = fs::canonical(path, ec);
    if (ec) return std::nullopt;
    return canonical;
}

bool is_ascii(std::string_view text) {
    // The bytes are read as unsigned because a plain char may be signed; 0xC3 would then be -61
    // and pass as ASCII.
    for (unsigned char c : text)
        if (c >= 0x80) return false;
    return true;
}

void append_le(std::string& out, std::uint64_t value) {
    // Eight bytes each time, lowest first, so the numbers keep a fixed width within the key: 258
    // becomes 02 01 and six zero bytes.
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

util::ApiResult<std::vector<MediaCandidate>> collect_selection(const db::LibraryRegistry& libraries,
                                                               const DirectorySelection& selection,
                                                               std::size_t collected) {
    const auto& [library_id, directory_id] = selection;
    auto library = libraries.get_library(library_id);
    if (!library)
        return std::unexpected(ApiError::not_found(fmt::format("Library '{}' not found or not mounted", library_id)));
    const auto& folder = library->directory_dbs.directories_folder();
    // The limit is on all directory databases of the library, not on the selected ones.
    if (db::list_directory_db_ids(folder).size() > kMaxLibraryDirectories)
        return std::unexpected(ApiError::bad_request(
            fmt::format("Library {} exceeds the {}-directory WD14 limit", library_id, kMaxLibraryDirectories)));
    if (!database_file_exists(folder, directory_id))
        return std::unexpected(
            ApiError::not_found(fmt::format("Directory database not found for {}:{}", library_id, directory_id)));

    // library.db goes back before the directory's connection is waited for.
    TRY_WITH(main, library->pool.get(), util::pool_error);
    auto registered = db::query_one(
        main.get(), "SELECT path FROM watch_directories WHERE id = ?1",
        [](db::Statement& st) -> std::optional<std::string> {
            if (st.column_type(0) != SQLITE_TEXT) return std::nullopt;
            return st.column_string(0);
        },
        directory_id);
    main.release();
    // Three cases share this answer: the query failed, no row has the id, or the row's path is not
    // text.
    if (!registered || !*registered || !**registered)
        return std::unexpected(
            ApiError::not_found(fmt::format("Registered directory not found for {}:{}", library_id, directory_id)));
    std::error_code ec;
    const auto root = fs::canonical(fs::path(***registered), ec);
    if (ec)
        return std::unexpected(
            ApiError::bad_request("Registered directory is inaccessible: " + os_error_text(ec.value())));
    // Resolving the path proved that it exists; this asks that it is a folder.
    struct stat st {};
    if (::stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return std::unexpected(ApiError::bad_request("Registered path is not a directory: " + path_text(root)));

    // `collected` is what earlier selections brought, and the guard keeps the unsigned subtraction
    // from wrapping. With 10 places left the query asks for 11 rows, and an eleventh means
    // refusal. With none left it still asks for one, so a directory without media passes.
    const std::size_t allowance = collected >= kMaxMediaCandidates ? 0 : kMaxMediaCandidates - collected;
    TRY_WITH(pool, db::get_directory_db(library->directory_dbs, directory_id), api_internal_error_from_boxed);
    TRY_WITH(connection, pool.get(), util::pool_error);
    TRY_DB(rows,
           db::query_all(
               connection.get(), kCandidateQuery,
               [&](db::Statement& row) {
                   return MediaCandidate{library_id, directory_id, root, row.column_int64(0), row.column_string(1)};
               },
               static_cast<std::int64_t>(allowance) + 1));
    if (rows.size() > allowance)
        return std::unexpected(
            ApiError::bad_request(fmt::format("Operation exceeds the {}-media candidate limit", kMaxMediaCandidates)));
    return rows;
}

// Empty when the media passes: it resolves, stays under its root and is a regular file.
std::optional<std::string> validate_media(const fs::path& original, const fs::path& root, fs::path& canonical) {
    std::error_code ec;
    // Links are resolved before the containment test, so a link that sits under the root but leads
    // out of it is refused. The test relies on `root` being resolved too, as the selection step
    // does.
    canonical = fs::canonical(original, ec);
    if (ec) return "Media path is inaccessible: " + os_error_text(ec.value());
    if (!db::path_lies_inside(canonical, root)) return std::string("Media path escapes the registered directory");
    struct stat st {};
    if (::stat(canonical.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return std::string("Media path is not a regular file");
    return std::nullopt;
}

// Keeps a reference to the probe, which must outlive it. Used in order: any number of `add` calls,
// then one `take`.
class Grouper {
public:
    explicit Grouper(const CaseProbe& probe) : probe_(probe) {}

    util::ApiResult<void> add(const MediaCandidate& candidate) {
        const fs::path original(candidate.original_path);
        const auto sidecar = sidecar_path_for(original);
        std::optional<fs::path> parent;
        // A bare file name has no parent part; it then counts as unresolvable.
        if (!sidecar.parent_path().empty()) parent = canonical_or_none(sidecar.parent_path());
        struct stat st {};
        // lstat does not follow links, so a sidecar that is itself a symbolic link counts as not
        // existing and is keyed by its own name, not by its target.
        const bool exists = ::lstat(sidecar.c_str(), &st) == 0 && S_ISREG(st.st_mode);

        std::optional<std::string> sidecar_error;
        bool insensitive = false;
        if (!parent) {
            sidecar_error = "Cannot resolve sidecar parent for " + path_text(sidecar);
        } else {
            const auto& answer = case_of(*parent);
            if (const auto* failure = std::get_if<std::string>(&answer))
                sidecar_error = *failure;
            else
                insensitive = std::get<bool>(answer);
        }

        // The identity should be the same for each route to the sidecar. An existing file is
        // resolved in full, and an absent one gets its resolved folder plus its name, so
        // /a/link/x.txt and /a/real/x.txt agree when the link leads to that folder.
        fs::path identity = sidecar;
        if (exists) {
            std::error_code ec;
            auto canonical = fs::canonical(sidecar, ec);
            if (ec)
                sidecar_error = fmt::format("Cannot resolve existing sidecar {}: {}", path_text(sidecar),
                                            os_error_text(ec.value()));
            else
                identity = std::move(canonical);
        } else if (parent && !sidecar.filename().empty()) {
            identity = *parent / sidecar.filename();
        }

        // A failure here leaves `add` and ends the whole collection, unlike the errors noted in
        // the group below.
        TRY(key, group_key(identity, insensitive));

        fs::path canonical_media;
        const auto invalid = validate_media(original, candidate.registered_root, canonical_media);
        // A target that failed validation is still listed, under its unresolved path, together
        // with an error in the group.
        MediaTarget target{candidate.library_id, invalid ? path_text(original) : path_text(canonical_media),
                           candidate.directory_id, candidate.image_id, candidate.registered_root};

        auto [slot, inserted] = plan_.groups.try_emplace(std::move(key));
        auto& group = slot->second;
        // The bytewise smallest path stands for the group, whatever order the media arrive in.
        // `inserted` is needed because no path sorts before the empty one of a new group.
        if (inserted || sidecar.native() < group.sidecar_path.native()) group.sidecar_path = sidecar;
        group.targets.push_back(std::move(target));
        if (sidecar_error) group.errors.push_back(std::move(*sidecar_error));
        if (invalid)
            group.errors.push_back(fmt::format("Media target {}:{}:{} failed validation: {}", candidate.library_id,
                                               candidate.directory_id, candidate.image_id, *invalid));
        return {};
    }

    // Moves the plan out, so the grouper is spent afterwards.
    SidecarPlan take(std::uint64_t candidates) {
        plan_.media_candidates = candidates;
        return std::move(plan_);
    }

private:
    // Failures are kept as well as answers, so a folder is probed once however many media it
    // holds. The reference stays valid because std::map does not move its entries when others are
    // added.
    const CaseAnswer& case_of(const fs::path& directory) {
        auto found = cases_.find(directory);
        if (found != cases_.end()) return found->second;
        auto probed = probe_(directory);
        CaseAnswer answer = probed ? CaseAnswer(*probed)
                                   : CaseAnswer(fmt::format("Cannot determine filesystem case behavior for {}: {}",
                                                            path_text(directory), probed.error()));
        return cases_.emplace(directory, std::move(answer)).first->second;
    }

    static util::ApiResult<std::string> group_key(const fs::path& identity, bool insensitive) {
        const auto parent = identity.parent_path();
        if (parent.empty())
            return std::unexpected(ApiError::bad_request("Sidecar has no parent directory: " + path_text(identity)));
        std::string name = identity.filename().native();
        if (name.empty() || name == "." || name == "..")
            return std::unexpected(ApiError::bad_request("Sidecar has no file name: " + path_text(identity)));
        // Only ASCII letters are lowercased for the key, which cannot tell whether the file system
        // treats two other names as equal, so such a name is refused rather than grouped wrongly.
        if (insensitive && !is_ascii(name))
            return std::unexpected(ApiError::bad_request(
                "Cannot safely group a non-ASCII sidecar name on this case-insensitive filesystem: " +
                path_text(identity)));
        struct stat st {};
        // Device and inode name the folder itself, whichever path led to it.
        if (::stat(parent.c_str(), &st) != 0)
            return std::unexpected(ApiError::bad_request(fmt::format("Cannot identify sidecar parent directory {}: {}",
                                                                     path_text(parent), os_error_text(errno))));
        // The length is given because the literal starts with a NUL byte; without it the string
        // would come out empty.
        std::string key("\0WD14-ENTRY\0", 12);
        append_le(key, static_cast<std::uint64_t>(st.st_dev));
        append_le(key, static_cast<std::uint64_t>(st.st_ino));
        // On a case-insensitive folder "Cat.txt" and "cat.txt" give one key; elsewhere they give
        // two.
        key += insensitive ? util::ascii_lower(name) : name;
        return key;
    }

    const CaseProbe& probe_;
    std::map<fs::path, CaseAnswer> cases_;
    SidecarPlan plan_;
};

// Creates the probe file, answering its descriptor and name, or the system's error.
std::expected<std::pair<int, std::string>, std::string> create_probe_file(int dir) {
    static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::mt19937_64 random(std::random_device{}());
    std::uniform_int_distribution<std::size_t> pick(0, kAlphabet.size() - 1);
    for (int attempt = 0; attempt < 65536; ++attempt) {
        std::string name = ".Mirrowdale-WD14-Case-Probe-";
        for (int i = 0; i < 6; ++i) name += kAlphabet[pick(random)];
        // O_EXCL makes the call fail if the name is taken, so an existing file is never opened or
        // overwritten as the probe.
        int fd = ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) return std::pair{fd, std::move(name)};
        // Only a taken name is worth another try with new letters; any other error would come back
        // each time.
        if (errno != EEXIST) return std::unexpected(os_error_text(errno));
    }
    return std::unexpected(std::string("too many temporary files exist"));
}

std::expected<bool, std::string> probe_by_experiment(int dir) {
    // Creates a file with capitals in its name and asks for it by the lowercase name. The folder
    // must therefore be writable.
    TRY(created, create_probe_file(dir));
    auto [probe_fd, name] = std::move(created);
    std::expected<bool, std::string> answer;
    const auto lowered = util::ascii_lower(name);
    if (lowered == name) {
        answer = std::unexpected(std::string("case probe name could not be transformed"));
    } else {
        // O_NONBLOCK keeps the open from waiting if the lowercase name happens to be a named pipe.
        int other = ::openat(dir, lowered.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
        if (other < 0) {
            if (errno == ENOENT)
                answer = false;
            else
                answer = std::unexpected(os_error_text(errno));
        } else {
            struct stat a {
            }, b{};
            // Opening the lowercase name is not proof enough, since a separate file may bear it;
            // only the same device and inode show that both names reach one file.
            if (::fstat(probe_fd, &a) != 0 || ::fstat(other, &b) != 0)
                answer = std::unexpected(os_error_text(errno));
            else
                answer = a.st_dev == b.st_dev && a.st_ino == b.st_ino;
            ::close(other);
        }
    }
    ::close(probe_fd);
    ::unlinkat(dir, name.c_str(), 0);
    // The probe file has been closed and its removal attempted by now, whether the test gave an
    // answer or an error.
    return answer;
}

}  // namespace

// Serves as the error mapper for calls that fail with plain text, such as opening a directory
// database.
ApiError api_internal_error_from_boxed(std::string error) { return ApiError::internal(std::move(error)); }

// Replaces the last extension: "cat.v2.png" gives "cat.v2.txt" and "cat" gives "cat.txt". A
// leading dot is no extension, so ".cat" gives ".cat.txt". "cat.jpg" and "cat.png" both give
// "cat.txt", which is how one group comes to hold several media.
fs::path sidecar_path_for(const fs::path& media) {
    const std::string name = media.filename().native();
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return media.parent_path() / (name + ".txt");
    return media.parent_path() / (name.substr(0, dot) + ".txt");
}

std::expected<bool, std::string> probe_case_insensitive(const fs::path& directory) {
    int dir = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return std::unexpected(os_error_text(errno));
    struct statfs fs_info {};
    const bool typed = ::fstatfs(dir, &fs_info) == 0;
    const auto type = typed ? static_cast<std::uint64_t>(fs_info.f_type) : 0;
    std::expected<bool, std::string> answer;
    // These types are answered without looking further, so nothing is written to the folder.
    if (typed && (type == 0x4D44 || type == 0x2011BAB0 || type == 0x5346544E)) {
        answer = true;
    } else {
        int flags = 0;
        const bool flagged = ::ioctl(dir, FS_IOC_GETFLAGS, &flags) == 0;
        // For these two types a bit in the folder's own flags decides, so folders on one file
        // system can differ. If the flags cannot be read, or for any other type, the experiment
        // decides.
        if (typed && flagged && (type == 0xEF53 || type == 0xF2F52010))
            answer = (static_cast<unsigned>(flags) & 0x40000000u) != 0;
        else
            answer = probe_by_experiment(dir);
    }
    ::close(dir);
    return answer;
}

util::ApiResult<SidecarPlan> collect_sidecar_groups(const db::LibraryRegistry& libraries,
                                                    const std::vector<DirectorySelection>& selections,
                                                    const CaseProbe& probe) {
    std::vector<MediaCandidate> candidates;
    for (const auto& selection : selections) {
        // The running total goes along, so the media limit holds for the operation as a whole and
        // not for each directory.
        TRY(rows, collect_selection(libraries, selection, candidates.size()));
        std::move(rows.begin(), rows.end(), std::back_inserter(candidates));
    }
    Grouper grouper(probe);
    // Grouping starts once all rows are in, so a bad selection ends the operation before any
    // folder is probed.
    for (const auto& candidate : candidates) TRY_OK(grouper.add(candidate));
    return grouper.take(candidates.size());
}

}  // namespace mirrowdale::services::wd14_sidecar
