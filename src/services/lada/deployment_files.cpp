/*
 * Checks unpacked models, describes a deployment in three files and swaps the finished folder into
 * place. The functions share no state; those that touch the disk return an error text on failure.
 * Data is made durable in two steps: a file is flushed on its own, then the directory holding its
 * name is flushed. Files are written under the staging folder, while the paths recorded inside
 * them point below the deployment's root. Activation checks no content, so verification and
 * writing have to be finished before it runs.
 */
#include "services/lada/deployment_files.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "services/lada/text.hpp"
#include "util/json.hpp"
#include "util/log.hpp"

namespace mirrowdale::services::lada {

namespace fs = std::filesystem;
using Fail = std::unexpected<std::string>;

namespace {

constexpr std::string_view kLogTarget = "mirrowdale_lib::addons::lada_install";

}  // namespace

// Flushes the directory's entries, not the contents of the files in it. New or renamed names can
// be lost in a power cut until this has succeeded.
std::expected<void, std::string> sync_lada_directory(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return Fail(fmt::format("Failed to sync LADA installation directory: {}", std::strerror(errno)));
    int result;
    do {
        result = ::fsync(fd);
    } while (result != 0 && errno == EINTR);
    // Saved before close, which may overwrite errno.
    const int saved = errno;
    ::close(fd);
    if (result != 0) return Fail(fmt::format("Failed to sync LADA installation directory: {}", std::strerror(saved)));
    return {};
}

// Reads each model through one 1 MiB buffer, so a large file need not fit in memory. Stops at the
// first model that fails; an empty list passes. The hash is compared as text, so the manifest's
// sha256 must be spelled just as hex_lower writes it.
std::expected<void, std::string> verify_installed_lada_models(const fs::path& staging_dir,
                                                              const std::vector<LadaModel>& models) {
    std::vector<char> buffer(1'048'576);
    for (const auto& model : models) {
        const fs::path path = staging_dir / "models" / model.name;
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return Fail(fmt::format("Failed to open {}: {}", path.string(), std::strerror(errno)));
        std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
        EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
        // Counted from the bytes that were hashed, so size and digest describe the same data.
        std::uint64_t size = 0;
        while (true) {
            const ssize_t n = ::read(fd, buffer.data(), buffer.size());
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                const std::string text = std::strerror(errno);
                ::close(fd);
                return Fail(fmt::format("Failed to verify {}: {}", path.string(), text));
            }
            if (n == 0) break;
            EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<std::size_t>(n));
            size += static_cast<std::uint64_t>(n);
        }
        ::close(fd);
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned length = 0;
        EVP_DigestFinal_ex(ctx.get(), digest, &length);
        if (hex_lower(digest, length) != model.sha256 || size != model.size)
            return Fail(fmt::format("Installed LADA model failed verification: {}", model.name));
    }
    return {};
}

// Fills the record from the manifest without touching the disk. Both paths are built from root,
// and write_lada_deployment_files later gets root back as the parent of probe_config, so
// probe.json must stay directly below it.
LadaDeployment build_lada_deployment(const fs::path& root, const LadaReleaseManifest& m, LadaBackend backend,
                                     const std::string& package_key) {
    LadaDeployment d;
    d.addon_version = m.version;
    d.protocol_version = m.protocol_version;
    d.upstream_revision = m.upstream.revision;
    d.model_revision = m.model_repository.revision;
    d.backend_compatibility = m.backend_compatibility;
    d.selected_backend = backend;
    d.selected_package = package_key;
    // A key the manifest lacks is skipped without an error, so the map can hold fewer than three
    // hashes.
    for (const auto& key : {std::string("linux_x86_64_common"), package_key, std::string("model_bundle")}) {
        auto it = m.packages.find(key);
        if (it != m.packages.end()) d.artifact_sha256[key] = it->second.sha256;
    }
    d.executable = root / "runtime/bin/mirrowdale-lada-sidecar";
    d.probe_config = root / "probe.json";
    return d;
}

// Creates or replaces a file and succeeds only after its contents are flushed. The new name itself
// is not flushed here; the caller does that with sync_lada_directory. After a failure a partly
// written file can remain. The label only names the file in error texts.
std::expected<void, std::string> write_synced_file(const fs::path& path, std::string_view bytes,
                                                   std::string_view label) {
    // O_NOFOLLOW makes the open fail if the last part of the path is a symbolic link, instead of
    // writing to the link's target.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) return Fail(fmt::format("Failed to create {}: {}", label, std::strerror(errno)));
    std::size_t done = 0;
    // One write may take only part of the data: if 6 of 10 bytes go out, the next call starts at
    // offset 6 with 4 left. Empty input skips the loop and still gives a flushed, empty file.
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            const std::string text = std::strerror(errno);
            ::close(fd);
            return Fail(fmt::format("Failed to write {}: {}", label, text));
        }
        done += static_cast<std::size_t>(n);
    }
    int result;
    do {
        result = ::fsync(fd);
    } while (result != 0 && errno == EINTR);
    // Fetched before close can change errno; it is used only if the flush failed.
    const std::string text = std::strerror(errno);
    ::close(fd);
    if (result != 0) return Fail(fmt::format("Failed to sync {}: {}", label, text));
    return {};
}

std::expected<void, std::string> write_lada_deployment_files(const fs::path& staging_dir, const LadaReleaseManifest& m,
                                                             const LadaDeployment& d, LadaBackendPreference requested) {
    // The root to be recorded, which may differ from staging_dir: model paths in the probe must
    // hold after the folder has been moved.
    const fs::path root = d.probe_config.parent_path();
    if (root.empty()) return Fail(std::string("LADA probe configuration has no deployment directory"));
    json probe;
    probe["expected_upstream_revision"] = m.upstream.revision;
    probe["fp16"] = true;
    probe["max_probe_seconds"] = 90.0;
    probe["model_probe_frames"] = 2;
    probe["model_probe_size"] = 256;
    probe["model_revision"] = m.model_repository.revision;
    json models = json::array();
    for (const auto& model : m.models) {
        models.push_back(json{{"default", model.is_default},
                              {"name", model.name},
                              {"path", (root / "models" / model.name).string()},
                              {"role", model.role},
                              {"sha256", model.sha256},
                              {"size", model.size},
                              {"variant", model.variant}});
    }
    probe["models"] = std::move(models);
    probe["protocol_version"] = 1;
    probe["requested_backend"] = preference_word(requested);
    probe["upstream_revision"] = m.upstream.revision;
    if (auto ok = write_synced_file(staging_dir / "probe.json", util::to_pretty(probe), "LADA probe configuration");
        !ok)
        return ok;
    if (auto ok = write_synced_file(staging_dir / "release-manifest.json", serialize_lada_release_manifest(m),
                                    "LADA release manifest");
        !ok)
        return ok;
    // The deployment record comes last, so it is written only after the probe and the manifest
    // have been written and flushed.
    auto record = serialize_lada_deployment(d);
    if (!record) return Fail(fmt::format("Failed to serialize LADA deployment: {}", record.error()));
    if (auto ok = write_synced_file(staging_dir / "deployment.json", *record, "LADA deployment"); !ok) return ok;
    // One flush of the folder covers the names of all three files.
    return sync_lada_directory(staging_dir);
}

// Swaps by rename, so staging, final_dir and backup must be on one file system. Only the parent of
// final_dir is flushed, so the other two should lie in that same directory for their renames to be
// covered.
std::expected<void, std::string> activate_lada_deployment(const fs::path& staging, const fs::path& final_dir,
                                                          const fs::path& backup) {
    const fs::path parent = final_dir.parent_path();
    if (parent.empty()) return Fail(std::string("LADA deployment has no managed parent directory"));
    std::error_code ec;
    // A leftover backup must go first, since a directory cannot be renamed onto one that is not
    // empty.
    if (path_exists(backup)) {
        fs::remove_all(backup, ec);
        if (ec) return Fail(fmt::format("Failed to clear old LADA rollback data: {}", ec.message()));
        if (auto ok = sync_lada_directory(parent); !ok) return ok;
    }
    // A first installation has nothing to set aside and needs a single rename.
    const bool had_previous = path_exists(final_dir);
    if (!had_previous) {
        if (::rename(staging.c_str(), final_dir.c_str()) != 0)
            return Fail(fmt::format("Failed to activate the verified LADA deployment: {}", std::strerror(errno)));
    } else {
        if (::rename(final_dir.c_str(), backup.c_str()) != 0)
            return Fail(fmt::format("Failed to preserve the active LADA deployment: {}", std::strerror(errno)));
        if (auto ok = sync_lada_directory(parent); !ok) return ok;
        // If this rename fails, the previous deployment is renamed back from backup. The error
        // text is taken beforehand so that it tells of the first failure, not of the way back.
        if (::rename(staging.c_str(), final_dir.c_str()) != 0) {
            const std::string text = std::strerror(errno);
            ::rename(backup.c_str(), final_dir.c_str());
            (void)sync_lada_directory(parent);
            return Fail(fmt::format("Failed to activate the verified LADA deployment: {}", text));
        }
    }
    // The new deployment is in place from here on, so later trouble is logged and not returned; an
    // error would tell the caller that activation had failed.
    if (auto ok = sync_lada_directory(parent); !ok)
        util::log::warn(kLogTarget, "Failed to sync the activated LADA deployment directory: {}", ok.error());
    if (had_previous) {
        // The old deployment is deleted only after the swap. If that fails, the remains are
        // cleared by the next activation.
        fs::remove_all(backup, ec);
        if (ec)
            util::log::warn(kLogTarget, "Failed to remove old LADA deployment backup: {}", ec.message());
        else if (auto ok = sync_lada_directory(parent); !ok)
            util::log::warn(kLogTarget, "Failed to sync removal of the old LADA deployment backup: {}", ok.error());
    }
    return {};
}

}  // namespace mirrowdale::services::lada
