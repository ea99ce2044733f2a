/*
 * Runs one installation from start to finish and also verifies what is already installed.
 * install_lada takes the manager's operation lock and hands over to run_installation, which
 * recovers leftovers, loads the manifest, picks an accelerator and checks the sizes;
 * deploy_lada_packages then fetches, unpacks, probes and swaps in the result. Package bytes,
 * whether copied or downloaded, go through a PackageSink that counts and hashes them. Work happens
 * in a hidden sibling of the final folder, so the old deployment stays in place until activation.
 * The host settings are shared behind a mutex, and cancellation is one atomic flag owned by the
 * manager and polled between steps.
 */
#include "services/lada/install.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "services/addons/manager.hpp"
#include "services/lada/deployment_files.hpp"
#include "services/lada/extraction.hpp"
#include "services/lada/progress.hpp"
#include "services/lada/readiness.hpp"
#include "services/lada/text.hpp"
#include "services/lada/verification.hpp"
#include "util/uuid.hpp"

namespace mirrowdale::services::lada {

namespace fs = std::filesystem;
using Fail = std::unexpected<std::string>;

namespace {

// Guards the slot below; code in this file takes it before calling host_slot and holds it only for
// a copy or a replacement, not during an operation.
std::mutex host_mutex;
// The static is built on the first call, so the default release and accelerator roots are worked
// out only when somebody first asks for them.
LadaHost& host_slot() {
    static LadaHost host;
    return host;
}

// Reads the whole manifest into memory. The size is checked before the file is opened, so an
// oversized one is refused without reading a byte.
std::expected<std::string, std::string> read_local_manifest(const fs::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0)
        return Fail(fmt::format("Failed to inspect local LADA release manifest: {}", std::strerror(errno)));
    if (static_cast<std::uint64_t>(info.st_size) > kMaxManifestBytes)
        return Fail(std::string("Local LADA release manifest exceeded its maximum size"));
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Fail(fmt::format("Failed to read local LADA release manifest: {}", std::strerror(errno)));
    std::string bytes;
    char block[65536];
    while (true) {
        const ssize_t n = ::read(fd, block, sizeof block);
        // A signal may interrupt the read before any data arrives; that is no failure, so the same
        // read is tried again.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // The text is taken before close, which may itself change errno.
            const std::string text = std::strerror(errno);
            ::close(fd);
            return Fail(fmt::format("Failed to read local LADA release manifest: {}", text));
        }
        if (n == 0) break;
        bytes.append(block, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return bytes;
}

// One package being written: its archive file, the running digest and byte count.
class PackageSink {
public:
    // The declared size is the manifest's download size for this package. The progress callback
    // receives the running total of this package alone, not of the whole job.
    PackageSink(std::string key, std::uint64_t declared, std::function<void(std::uint64_t)> progress)
        : key_(std::move(key)),
          declared_(declared),
          progress_(std::move(progress)),
          ctx_(EVP_MD_CTX_new(), EVP_MD_CTX_free) {
        EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr);
    }
    // Covers the paths that leave before finish, such as a cancelled copy; finish sets the
    // descriptor to -1 so that it is not closed twice.
    ~PackageSink() {
        if (fd_ >= 0) ::close(fd_);
    }
    std::optional<std::string> open(const fs::path& path) {
        // O_NOFOLLOW makes the call fail when the last part of the path is a symbolic link, so a
        // link cannot redirect the archive elsewhere. An existing regular file is emptied first.
        fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd_ < 0) return fmt::format("Failed to create LADA package: {}", std::strerror(errno));
        return std::nullopt;
    }
    // Needs a successful open before it. The digest covers the same bytes, in the same order, that
    // go to the file, so no second pass over the archive is needed.
    std::optional<std::string> write(std::string_view chunk) {
        // Written as a subtraction so that the sum cannot overflow; the first test keeps that
        // subtraction from going below zero. With 100 bytes declared and 60 written, a chunk of 50
        // gives 60 > 50 and is refused before any of it reaches the disk, while a chunk of 40
        // gives 60 > 60, which is false, and fills the package exactly.
        if (chunk.size() > declared_ || count_ > declared_ - chunk.size())
            return fmt::format("{} exceeded its declared size", key_);
        EVP_DigestUpdate(ctx_.get(), chunk.data(), chunk.size());
        std::size_t done = 0;
        // write may take fewer bytes than offered, so the loop goes on from where the last call
        // stopped until the chunk is used up.
        while (done < chunk.size()) {
            const ssize_t n = ::write(fd_, chunk.data() + done, chunk.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0)
                return fmt::format("Failed to write LADA package: {}",
                                   n < 0 ? std::strerror(errno) : "no bytes written");
            done += static_cast<std::size_t>(n);
        }
        // Counted only after the whole chunk is on its way to the file, so progress does not run
        // ahead of the writes.
        count_ += chunk.size();
        progress_(count_);
        return std::nullopt;
    }
    // Ends the package: sync, close, then compare. It may be called once, since the digest context
    // is finalised and the descriptor given up. write stops only a package that is too long; one
    // that is too short is caught here by the count.
    std::expected<std::uint64_t, std::string> finish(const std::string& expected_sha256) {
        int result;
        do {
            result = ::fsync(fd_);
        } while (result != 0 && errno == EINTR);
        // A failed sync leaves the descriptor open for the destructor to close.
        if (result != 0) return Fail(fmt::format("Failed to sync LADA package: {}", std::strerror(errno)));
        ::close(fd_);
        fd_ = -1;
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned length = 0;
        EVP_DigestFinal_ex(ctx_.get(), digest, &length);
        // The expected digest is lowered first because a manifest may spell it in capitals;
        // hex_lower gives the computed one in small letters.
        if (count_ != declared_ || hex_lower(digest, length) != ascii_lower(expected_sha256))
            return Fail(fmt::format("{} failed size or SHA-256 verification", key_));
        return count_;
    }

private:
    std::string key_;
    std::uint64_t declared_;
    std::function<void(std::uint64_t)> progress_;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx_;
    int fd_ = -1;
    std::uint64_t count_ = 0;
};

using Reporter = std::function<void(const InstallationProgress&)>;

// What one deployment needs, gathered once by run_installation. The manifest and the cancel flag
// are borrowed pointers and must outlive it. The total is the sum of the selected packages'
// download sizes, against which every progress report is measured.
struct Pipeline {
    Reporter report;
    fs::path addons_dir;
    std::vector<std::string> keys;
    const LadaReleaseManifest* manifest;
    ManifestOrigin origin;
    fs::path downloads;
    LadaDownloadClient client;
    const std::atomic<bool>* cancel;
    std::uint64_t total = 0;
    fs::path staging;
    LadaBackend backend;
    std::string package_key;
    LadaBackendPreference requested;
    std::chrono::nanoseconds probe_limit;
    fs::path backup;
    AcceleratorRoots roots;
};

// Takes a package from the folder that holds the local manifest instead of the network. Only the
// last part of the artifact's URL is used, as a file name in that folder; size and digest are
// still checked by the sink.
std::expected<std::uint64_t, std::string> copy_local(const Pipeline& p, const std::string& key, const LadaArtifact& a,
                                                     PackageSink& sink) {
    const fs::path bundle = p.origin.local_file->parent_path();
    if (bundle.empty()) return Fail(std::string("Local LADA manifest has no parent directory"));
    auto name = artifact_file_name(a.url);
    if (!name) return Fail(name.error());
    const fs::path relative(*name);
    // The name must be a single plain path component, so that joining it to the bundle folder
    // cannot climb out or step into another folder.
    if (*name == "." || *name == ".." || relative.has_parent_path() || relative.filename() != *name)
        return Fail(std::string("LADA artifact URL has an unsafe filename"));
    std::error_code ec;
    // Both paths are resolved to their real locations before they are compared. A plain file name
    // may still be a symbolic link to somewhere else, which the name check above cannot see.
    const fs::path root = fs::canonical(bundle, ec);
    if (ec) return Fail(std::string("Local LADA bundle directory is unavailable"));
    const fs::path candidate = fs::canonical(bundle / relative, ec);
    if (ec) return Fail(fmt::format("Local LADA package is unavailable: {}", ec.message()));
    if (!path_within(candidate, root)) return Fail(std::string("Local LADA package escaped its bundle directory"));
    // Opens the resolved path, not the one built from the name, so the file read is the one that
    // was just compared with the root.
    const int fd = ::open(candidate.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Fail(fmt::format("Failed to open local LADA package: {}", std::strerror(errno)));
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    if (auto failed = sink.open(p.downloads / (key + ".tar.zst"))) return Fail(*failed);
    // The cancel flag is read once per buffer, so a cancelled copy stops after at most 1 MiB more.
    std::vector<char> buffer(1'048'576);
    while (true) {
        if (p.cancel->load()) return Fail(std::string(kCancelledMessage));
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return Fail(fmt::format("Failed to read LADA package: {}", std::strerror(errno)));
        if (n == 0) break;
        if (auto failed = sink.write(std::string_view(buffer.data(), static_cast<std::size_t>(n))))
            return Fail(*failed);
    }
    return sink.finish(a.sha256);
}

// Fetches one package over HTTPS straight into the sink. Errors from the hooks come back through
// lada_download, and the digest is checked only after the transfer has ended well.
std::expected<std::uint64_t, std::string> download_package(const Pipeline& p, const std::string& key,
                                                           const LadaArtifact& a, PackageSink& sink) {
    if (auto ok = parse_https_url(a.url, "artifact"); !ok) return Fail(ok.error());
    DownloadHooks hooks;
    // A length known in advance that differs from the manifest ends the transfer before the
    // archive file is made. Without a known length the sink still enforces the size. The sink is
    // opened here, so this hook has to run before the first chunk.
    hooks.on_head = [&](std::optional<std::uint64_t> exact) -> std::optional<std::string> {
        if (exact && *exact != a.size) return fmt::format("{} download size did not match its manifest", key);
        return sink.open(p.downloads / (key + ".tar.zst"));
    };
    hooks.on_chunk = [&](std::string_view chunk) { return sink.write(chunk); };
    hooks.read_error = [](std::string_view error) { return fmt::format("Failed to read LADA package: {}", error); };
    if (auto ok = lada_download(p.client, a.url, key, *p.cancel, hooks); !ok) return Fail(ok.error());
    return sink.finish(a.sha256);
}

// Carries out the job in a fixed order: every package is fetched and verified before one is
// unpacked, and the runtime is proven in staging before the live folder is touched. It cleans
// nothing up on failure; run_installation does that. On success it returns the active deployment
// with the readiness the probe gave.
std::expected<std::pair<LadaDeployment, LadaReadiness>, std::string> deploy_lada_packages(const Pipeline& p) {
    std::vector<VerifiedLadaPackage> verified;
    std::uint64_t fetched = 0;
    for (const auto& key : p.keys) {
        const LadaArtifact& a = p.manifest->packages.at(key);
        // Adds the bytes of the packages already finished, so that progress runs over the whole
        // job. If the first package had 100 bytes and the second has reached 20, the report says
        // 120.
        PackageSink sink(key, a.size, [&](std::uint64_t count) {
            p.report({InstallationStage::Downloading, fetched + count, p.total, key});
        });
        auto bytes = p.origin.local_file ? copy_local(p, key, a, sink) : download_package(p, key, a, sink);
        if (!bytes) return Fail(bytes.error());
        // The target is the one layer the extraction accepts for this archive: the model bundle
        // fills "models", the other two share "runtime".
        verified.push_back({key, p.downloads / (key + ".tar.zst"), a.installed_size.value_or(0),
                            key == "model_bundle" ? "models" : "runtime"});
        fetched += *bytes;
    }
    // Cancellation is tested before the report, so a cancelled job does not announce a stage it
    // will not begin.
    const auto stage = [&](InstallationStage s, std::uint64_t done) -> std::expected<void, std::string> {
        if (p.cancel->load()) return Fail(std::string(kCancelledMessage));
        p.report({s, done, p.total, std::nullopt});
        return {};
    };
    if (auto ok = stage(InstallationStage::Installing, fetched); !ok) return Fail(ok.error());
    if (auto ok = extract_lada_package(verified, p.staging, *p.cancel); !ok) return Fail(ok.error());
    std::error_code ec;
    // The downloads folder lies inside staging, which is about to become the installed folder;
    // left there, the archives would be moved into place with it.
    fs::remove_all(p.downloads, ec);
    if (ec) return Fail(fmt::format("Failed to remove verified LADA archives: {}", ec.message()));
    if (auto ok = stage(InstallationStage::Validating, p.total); !ok) return Fail(ok.error());
    if (auto ok = verify_installed_lada_models(p.staging, p.manifest->models); !ok) return Fail(ok.error());
    // This first deployment is built for the staging path because the probe runs there, before
    // anything has been moved.
    const LadaDeployment staged = build_lada_deployment(p.staging, *p.manifest, p.backend, p.package_key);
    if (auto ok = write_lada_deployment_files(p.staging, *p.manifest, staged, p.requested); !ok)
        return Fail(ok.error());
    // Reported without the flag test the other stages have, as the probe is handed the flag itself
    // through its options.
    p.report({InstallationStage::Probing, p.total, p.total, std::nullopt});
    VerifyOptions options{p.probe_limit, p.cancel, p.roots};
    auto proved = verify_lada_runtime(p.staging, staged, p.requested, options);
    if (!proved) return Fail(proved.error());
    // A probe that ran to its end but found the runtime not ready is a failure too; its own reason
    // is passed on when it gave one.
    if (proved->status != LadaState::Ready)
        return Fail(proved->reason.value_or("The LADA accelerator and model probe failed"));
    if (auto ok = stage(InstallationStage::Activating, p.total); !ok) return Fail(ok.error());
    const fs::path final_dir = p.addons_dir / "lada";
    // The records are written a second time, now built for the final folder but still saved in
    // staging. The swap then brings in files that already name the right place; keeping the first
    // set would leave them describing the staging folder.
    const LadaDeployment active = build_lada_deployment(final_dir, *p.manifest, p.backend, p.package_key);
    if (auto ok = write_lada_deployment_files(p.staging, *p.manifest, active, p.requested); !ok)
        return Fail(ok.error());
    // Last point at which this function looks at the flag; a cancel that comes later does not stop
    // the swap.
    if (p.cancel->load()) return Fail(std::string(kCancelledMessage));
    if (auto ok = activate_lada_deployment(p.staging, final_dir, p.backup); !ok) return Fail(ok.error());
    return std::pair{active, *proved};
}

// Every stage shows the add-on as Repairing, a first installation included; the stage itself is
// told by the readiness and the progress record. install_lada clears the progress when the job
// ends.
void report_lada_progress(addons::AddonManager& manager, LadaBackendPreference requested,
                          const InstallationProgress& progress) {
    manager.update_managed_runtime("lada", [&](addons::ManagedRuntime& runtime) {
        runtime.status = addons::AddonStatus::of(addons::AddonStatus::Kind::Repairing);
        runtime.readiness =
            new_lada_readiness(stage_state(progress.stage), requested, std::string(stage_text(progress.stage)));
        runtime.installation_progress = progress;
    });
}

// The add-on's record from before the job, since progress reports overwrite its status and
// readiness.
struct Snapshot {
    addons::ManagedRuntime runtime;
    bool installed = false;
};

// Does the work of install_lada, which must hold the operation lock: recovery deletes staging
// folders by their name prefix and would take those of a job still running.
std::expected<LadaReadiness, std::string> run_installation(addons::AddonManager& manager,
                                                           std::chrono::nanoseconds limit, bool accepted,
                                                           LadaBackendPreference requested) {
    if (!lada_host().release) return Fail(std::string(kNoLadaReleaseMessage));
    if (!accepted) return Fail(fmt::format("You must accept {} before installing LADA", kLadaLicense));
    const std::atomic<bool>& cancel = manager.lada_cancel_flag();
    if (cancel.load()) return Fail(std::string(kCancelledMessage));
    const fs::path addons_dir = manager.data_dir() / "addons";
    std::error_code ec;
    fs::create_directories(addons_dir, ec);
    if (ec) return Fail(fmt::format("Failed to create managed add-on directory: {}", ec.message()));
    // Comes before this job makes its own folders, so whatever carries the staging or backup
    // prefix is left from an earlier run.
    if (auto ok = recover_interrupted_lada_deployment(addons_dir); !ok) return Fail(ok.error());
    report_lada_progress(manager, requested, {InstallationStage::Resolving, 0, 0, std::nullopt});

    // One copy serves the rest of the job, so a later set_lada_host cannot mix two releases. The
    // release is tested again because the slot may have changed since the first test.
    const LadaHost host = lada_host();
    if (!host.release) return Fail(std::string(kNoLadaReleaseMessage));
    auto loaded = load_lada_release_manifest(host.download, cancel, *host.release);
    if (!loaded) return Fail(loaded.error());
    const LadaReleaseManifest& manifest = loaded->first;
    auto selection =
        select_lada_accelerator(detect_accelerators(host.accelerators), requested, manifest.backend_compatibility);
    if (auto* problem = std::get_if<AcceleratorProblem>(&selection)) return Fail(problem->reason);
    const LadaBackend backend = std::get<LadaBackend>(selection);
    const std::string package_key = backend == LadaBackend::Cuda ? manifest.backend_compatibility.cuda.package
                                                                 : manifest.backend_compatibility.xpu.package;
    // Three of the four packages in the manifest: the common part, the one for the chosen
    // accelerator, and the models. The at() calls rely on the manifest having been validated to
    // hold these keys.
    const std::vector<std::string> keys{"linux_x86_64_common", package_key, "model_bundle"};
    std::uint64_t download = 0;
    std::uint64_t installed = 0;
    bool download_overflow = false;
    bool installed_overflow = false;
    for (const auto& key : keys) {
        const LadaArtifact& a = manifest.packages.at(key);
        // Once a sum has overflowed the flag short-circuits further additions. The flag is tested
        // before the limit, because a wrapped sum may look small enough to pass.
        download_overflow = download_overflow || __builtin_add_overflow(download, a.size, &download);
        installed_overflow =
            installed_overflow || __builtin_add_overflow(installed, a.installed_size.value_or(0), &installed);
    }
    if (download_overflow) return Fail(std::string("LADA download size overflow"));
    if (download > kMaxPackageBytes)
        return Fail(std::string("The selected LADA packages exceed the maximum download size"));
    if (installed_overflow) return Fail(std::string("LADA installed size overflow"));
    if (installed > kMaxInstalledBytes)
        return Fail(std::string("The selected LADA packages exceed the maximum installed size"));

    // Staging and backup share one fresh id and lie beside the final folder, where
    // recover_interrupted_lada_deployment finds them by prefix if the process dies midway.
    const std::string id = util::new_uuid_v4();
    const fs::path staging = addons_dir / (".lada-staging-" + id);
    const fs::path backup = addons_dir / (".lada-backup-" + id);
    const fs::path downloads = staging / ".downloads";
    fs::create_directories(downloads, ec);
    if (ec) return Fail(fmt::format("Failed to create LADA staging directory: {}", ec.message()));
    // The staging folder holds code about to be run: ours alone.
    fs::permissions(staging, fs::perms::owner_all, ec);

    Pipeline p{[&](const InstallationProgress& progress) { report_lada_progress(manager, requested, progress); },
               addons_dir,
               keys,
               &manifest,
               loaded->second,
               downloads,
               host.download,
               &cancel,
               download,
               staging,
               backend,
               package_key,
               requested,
               limit,
               backup,
               host.accelerators};
    auto deployed = deploy_lada_packages(p);
    if (!deployed) {
        // Cleanup errors are dropped here, so that the caller gets the error that stopped the
        // deployment.
        fs::remove_all(staging, ec);
        const fs::path final_dir = addons_dir / "lada";
        if (path_exists(backup) && !path_exists(final_dir)) ::rename(backup.c_str(), final_dir.c_str());
        fs::remove_all(backup, ec);
        return Fail(deployed.error());
    }
    return deployed->second;
}

}  // namespace

// Returns a copy, so callers work on their own values without holding the lock.
LadaHost lada_host() {
    std::lock_guard lock(host_mutex);
    return host_slot();
}

void set_lada_host(LadaHost host) {
    std::lock_guard lock(host_mutex);
    host_slot() = std::move(host);
}

// Copies only the two revisions while holding the lock; it gives nothing when no release is
// pinned.
std::optional<PinnedLadaRevisions> pinned_lada_revisions() {
    std::lock_guard lock(host_mutex);
    const auto& release = host_slot().release;
    if (!release) return std::nullopt;
    return PinnedLadaRevisions{release->upstream_revision, release->model_revision};
}

// Reads the manifest from the file named by the environment variable, or else downloads it. Both
// ways end in the same parsing and the same comparison with the trusted release, so a local file
// gets no easier treatment. The origin returned decides whether packages are later copied or
// downloaded.
std::expected<std::pair<LadaReleaseManifest, ManifestOrigin>, std::string> load_lada_release_manifest(
    const LadaDownloadClient& client, const std::atomic<bool>& cancel, const LadaReleaseTrust& trust) {
    ManifestOrigin origin;
    std::string bytes;
    if (const char* value = std::getenv(std::string(kManifestVariable).c_str())) {
        // This also turns down a variable that is set but empty, since its first character is then
        // the terminator.
        if (value[0] != '/') return Fail(fmt::format("{} must be an absolute path", kManifestVariable));
        origin.local_file = fs::path(value);
        auto read = read_local_manifest(*origin.local_file);
        if (!read) return Fail(read.error());
        bytes = std::move(*read);
    } else {
        constexpr std::string_view label = "LADA release manifest";
        DownloadHooks hooks;
        // Refuses early when the server announces a length that is too large; the chunk hook holds
        // the limit when no length is announced.
        hooks.on_head = [&](std::optional<std::uint64_t> exact) -> std::optional<std::string> {
            if (exact && *exact > kMaxManifestBytes) return fmt::format("{} exceeded its maximum size", label);
            return std::nullopt;
        };
        hooks.on_chunk = [&](std::string_view chunk) -> std::optional<std::string> {
            // Compares the chunk with the room left, and min keeps that room from going below
            // zero. The text therefore never grows past the limit.
            if (chunk.size() > kMaxManifestBytes - std::min<std::uint64_t>(bytes.size(), kMaxManifestBytes))
                return fmt::format("{} exceeded its maximum size", label);
            bytes.append(chunk);
            return std::nullopt;
        };
        hooks.read_error = [&](std::string_view error) { return fmt::format("Failed to read {}: {}", label, error); };
        if (auto ok = lada_download(client, trust.manifest_url(), label, cancel, hooks); !ok) return Fail(ok.error());
    }
    auto manifest = parse_lada_release_manifest(bytes);
    if (!manifest) return Fail(fmt::format("Failed to parse LADA release manifest: {}", manifest.error()));
    if (auto ok = validate_lada_release_manifest(*manifest, trust); !ok) return Fail(ok.error());
    return std::pair{std::move(*manifest), std::move(origin)};
}

// Puts the folder right after a run that died. A folder that cannot be opened counts as nothing to
// recover.
std::expected<void, std::string> recover_interrupted_lada_deployment(const fs::path& addons_dir) {
    std::error_code ec;
    fs::directory_iterator it(addons_dir, ec);
    if (ec) return {};
    std::vector<fs::path> backups;
    std::vector<fs::path> stale;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const std::string name = it->path().filename().string();
        if (name.starts_with(".lada-backup-"))
            backups.push_back(it->path());
        else if (name.starts_with(".lada-staging-"))
            stale.push_back(it->path());
    }
    const fs::path final_dir = addons_dir / "lada";
    // No final folder means an activation may have stopped between its two moves. One backup is
    // then renamed back, and none leaves nothing to do. With two or more there is no telling which
    // was live, so the function stops before deleting anything. If the final folder exists, the
    // backups are no longer needed and go.
    if (!path_exists(final_dir)) {
        if (backups.size() > 1)
            return Fail(std::string("Multiple LADA rollback deployments exist; refusing to discard them"));
        if (backups.size() == 1 && ::rename(backups.front().c_str(), final_dir.c_str()) != 0)
            return Fail(fmt::format("Failed to restore the interrupted LADA deployment: {}", std::strerror(errno)));
    } else {
        for (const auto& backup : backups) {
            if (!path_exists(backup)) continue;
            fs::remove_all(backup, ec);
            if (ec) return Fail(fmt::format("Failed to remove stale LADA rollback data: {}", ec.message()));
        }
    }
    // Staging folders go only after the restore has succeeded; they hold unfinished work and are
    // not taken up again.
    for (const auto& staging : stale) {
        fs::remove_all(staging, ec);
        if (ec) return Fail(fmt::format("Failed to remove stale LADA staging data: {}", ec.message()));
    }
    return sync_lada_directory(addons_dir);
}

// Shares the lock with install_lada, held until the verification ends, so an installation asked
// for meanwhile is told that the add-on is busy.
LadaReadiness verify_lada_for_session(addons::AddonManager& manager, std::chrono::nanoseconds limit) {
    const LadaBackendPreference requested = configured_lada_backend(manager.data_dir());
    std::unique_lock lock(manager.lada_operation_lock(), std::try_to_lock);
    // When the lock is taken, the answer goes to the caller only; the stored readiness is left to
    // the operation that is running.
    if (!lock.owns_lock()) return new_lada_readiness(LadaState::Probing, requested, std::string(kBusyMessage));
    const fs::path dir = lada_directory(manager.data_dir());
    auto set = [&](const LadaReadiness& readiness) {
        manager.update_managed_runtime("lada", [&](addons::ManagedRuntime& r) { r.readiness = readiness; });
    };
    auto deployment = read_lada_deployment(dir);
    // Without a readable deployment there is nothing to probe, so the readiness is derived from
    // the folder and stored as it is.
    if (!deployment) {
        LadaReadiness derived = read_lada_readiness(dir, requested);
        set(derived);
        return derived;
    }
    set(verifying_readiness(requested));
    const LadaHost host = lada_host();
    auto result = verify_lada_runtime(dir, *deployment, requested, VerifyOptions{limit, nullptr, host.accelerators});
    // Without a cancel flag the procedure always ends with a readiness.
    LadaReadiness final_readiness =
        result ? *result : new_lada_readiness(LadaState::RuntimeFailure, requested, result.error());
    set(final_readiness);
    return final_readiness;
}

// Takes the lock without waiting, runs the job and settles the add-on's record whatever the
// outcome.
std::expected<LadaReadiness, std::string> install_lada(addons::AddonManager& manager,
                                                       std::chrono::nanoseconds probe_limit, bool license_accepted) {
    if (manager.shutting_down()) return Fail(std::string("Application shutdown is in progress"));
    std::unique_lock lock(manager.lada_operation_lock(), std::try_to_lock);
    if (!lock.owns_lock()) return Fail(std::string(kBusyMessage));
    // Reset only under the lock, so a cancel meant for an earlier job does not stop this one.
    // Shutdown is tested again afterwards, since one that began after the first test would
    // otherwise be missed.
    manager.lada_cancel_flag() = false;
    if (manager.shutting_down()) return Fail(std::string("Application shutdown is in progress"));
    const LadaBackendPreference requested = configured_lada_backend(manager.data_dir());
    std::optional<Snapshot> snapshot;
    if (auto runtime = manager.managed_runtime("lada")) {
        const auto* definition = addons::find_addon("lada");
        snapshot = Snapshot{*runtime, definition && manager.is_installed(*definition)};
    }
    auto result = run_installation(manager, probe_limit, license_accepted, requested);
    // Three endings: success stores the new readiness; a failure with an installed add-on restores
    // the old status and readiness, the error being only in the return value; a failure without
    // one shows the error. Clearing the progress also makes later cancel requests return false.
    manager.update_managed_runtime("lada", [&](addons::ManagedRuntime& r) {
        r.installation_progress.reset();
        if (result) {
            r.status = addons::AddonStatus::of(addons::AddonStatus::Kind::Installed);
            r.readiness = *result;
        } else if (snapshot && snapshot->installed) {
            r.status = snapshot->runtime.status;
            r.readiness = snapshot->runtime.readiness;
        } else if (snapshot) {
            r.status = addons::AddonStatus::error(result.error());
            r.readiness = new_lada_readiness(LadaState::RuntimeFailure, requested, result.error());
        }
    });
    return result;
}

// Only raises the flag and returns at once; the job stops at its next check. The progress record
// is what shows that a job is running, and it first appears at the Resolving report.
bool request_lada_install_cancel(addons::AddonManager& manager) {
    auto runtime = manager.managed_runtime("lada");
    if (!runtime || !runtime->installation_progress) return false;
    manager.lada_cancel_flag() = true;
    return true;
}

}  // namespace mirrowdale::services::lada
