/*
 * Builds a complete add-on release on disk for tests to install from or tamper with. make_release
 * writes the packages first, then takes their digests and sizes from the bytes on disk and enters
 * the same values in the manifest and the trust record, so the two agree at the start. The
 * manifest also lives in a file, while the trust record exists only in memory. A test that
 * rewrites a package and wants it accepted has to pin it again and then save; leaving out either
 * step produces a mismatch. The machine tree is independent of the release.
 */
#pragma once
// A small restoration add-on release made by the test: tar.zst packages written with libarchive
// (hostile entries included where a test asks), a manifest, the trust values that pin it, and a
// machine tree with a usable NVIDIA card.

#include <archive.h>
#include <archive_entry.h>
#include <fmt/format.h>
#include <openssl/evp.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "services/lada/accelerators.hpp"
#include "services/lada/lada_fixture.hpp"
#include "services/lada/manifest.hpp"

namespace mirrowdale::services::lada::fixture {

// One archive member. The data is used only for File, and the link only for Symlink and Hardlink;
// the other kinds ignore both. The mode is octal permission bits and defaults to 0644.
struct TarEntry {
    enum Kind { File, Dir, Symlink, Hardlink, Fifo };
    TarEntry(std::string path, Kind kind = File, std::string data = {}, std::string link = {}, int mode = 0644)
        : path(std::move(path)), kind(kind), data(std::move(data)), link(std::move(link)), mode(mode) {}
    std::string path;
    Kind kind;
    std::string data;
    std::string link;
    int mode;
};

// Entries are written in the order given and their paths go to libarchive as they stand, so a test
// can describe an archive that an extractor ought to refuse.
inline void write_tar_zst(const std::filesystem::path& path, const std::vector<TarEntry>& entries) {
    archive* a = archive_write_new();
    archive_write_set_format_pax_restricted(a);
    archive_write_add_filter_zstd(a);
    archive_write_open_filename(a, path.c_str());
    for (const auto& e : entries) {
        archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, e.path.c_str());
        archive_entry_set_perm(entry, e.mode);
        switch (e.kind) {
            case TarEntry::File:
                archive_entry_set_filetype(entry, AE_IFREG);
                // Tar stores the size in the header ahead of the data, so it must be set before
                // the header is written; libarchive accepts no more data than was announced.
                archive_entry_set_size(entry, static_cast<la_int64_t>(e.data.size()));
                break;
            case TarEntry::Dir:
                archive_entry_set_filetype(entry, AE_IFDIR);
                break;
            case TarEntry::Symlink:
                archive_entry_set_filetype(entry, AE_IFLNK);
                archive_entry_set_symlink(entry, e.link.c_str());
                break;
            case TarEntry::Hardlink:
                // A hard link is marked as a regular file but carries no data of its own; its
                // content is that of the member it names.
                archive_entry_set_filetype(entry, AE_IFREG);
                archive_entry_set_hardlink(entry, e.link.c_str());
                break;
            case TarEntry::Fifo:
                archive_entry_set_filetype(entry, AE_IFIFO);
                break;
        }
        archive_write_header(a, entry);
        if (e.kind == TarEntry::File && !e.data.empty()) archive_write_data(a, e.data.data(), e.data.size());
        archive_entry_free(entry);
    }
    // Closing writes the end of the archive and flushes the compressor, so the file is complete
    // only after this call.
    archive_write_close(a);
    archive_write_free(a);
}

// Turns the 32-byte digest into 64 lower-case hex digits, high half of each byte first: 0xa7
// becomes "a" and then "7".
inline std::string sha256_hex(std::string_view bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < length; ++i) {
        out.push_back(digits[digest[i] >> 4]);
        out.push_back(digits[digest[i] & 15]);
    }
    return out;
}

// The release: packages and manifest in `bundle`, pinned by `trust`.
struct Release {
    std::filesystem::path bundle;
    LadaReleaseManifest manifest;
    // Held in memory only: save() does not write it, so changing the manifest alone makes the two
    // disagree.
    LadaReleaseTrust trust;
    std::filesystem::path manifest_path() const { return bundle / "release-manifest.json"; }
    // Rewrites the manifest file from `manifest`.
    void save() const { write_file(manifest_path(), serialize_lada_release_manifest(manifest)); }
    // Pins a package as it now lies in the bundle.
    void pin(const std::string& key) {
        // The package must already be written, since its digest and size come from the file
        // itself.
        const std::string bytes = read_file(bundle / std::string(package_file_name(key)));
        auto& artifact = manifest.packages[key];
        artifact.sha256 = sha256_hex(bytes);
        artifact.size = bytes.size();
        // The installed size is copied from the manifest entry and not measured, so a test that
        // needs another value has to set it there before pinning.
        trust.packages[key] = {artifact.sha256, artifact.size, artifact.installed_size};
    }
};

// The order matters: the packages are written before they are pinned, and the manifest is saved
// last. The probe mode is packed as a text file beside the fake sidecar.
inline Release make_release(const std::filesystem::path& bundle, const std::string& release_url,
                            std::string_view probe_mode = "ready cuda") {
    namespace fs = std::filesystem;
    fs::create_directories(bundle);
    Release r;
    r.bundle = bundle;
    LadaReleaseTrust& t = r.trust;
    t.release_url = release_url;
    t.source_url = "https://code.example/lada-addon/tree/v0.1.0";
    t.upstream_repository = "https://code.example/lada";
    t.model_repository = "https://models.example/lada";
    t.upstream_revision = std::string(kPinnedLadaUpstreamRevision);
    t.model_revision = std::string(kPinnedLadaModelRevision);
    const std::pair<const char*, const char*> roles[] = {
        {"lada_mosaic_detection_model_v2.pt", "detection/v2/0"},
        {"lada_mosaic_detection_model_v4_accurate.pt", "detection/v4-accurate/0"},
        {"lada_mosaic_detection_model_v4_fast.pt", "detection/v4-fast/1"},
        {"lada_mosaic_restoration_model_generic_v1.2.pth", "restoration/basicvsrpp-v1.2/1"},
    };
    std::vector<TarEntry> model_entries{{"models", TarEntry::Dir, {}, {}}};
    // Splits the text at its first and last slash. For "detection/v4-fast/1" these are at 9 and
    // 17, giving "detection", "v4-fast" and a true flag, because the last part is "1".
    for (const auto& [name, spec] : roles) {
        const std::string s(spec);
        const auto a = s.find('/');
        const auto b = s.rfind('/');
        // The file name is part of the content, so every model has its own digest.
        const std::string content = std::string("weights of ") + name;
        LadaModel m{name,
                    s.substr(0, a),
                    s.substr(a + 1, b - a - 1),
                    s.substr(b + 1) == "1",
                    content.size(),
                    sha256_hex(content),
                    fmt::format("{}/resolve/{}/{}", t.model_repository, kPinnedLadaModelRevision, name)};
        // The same record goes into the trust values and the manifest, so the two lists match in
        // content and order.
        t.models.push_back(m);
        r.manifest.models.push_back(m);
        model_entries.push_back({std::string("models/") + name, TarEntry::File, content, {}});
    }
    const std::string probe = read_file(std::string(kFakeProbe));
    // The sidecar's mode 04755 has the set-user-ID bit on top of the usual 0755, which lets a test
    // see what unpacking makes of it.
    write_tar_zst(bundle / "linux-x86_64-common.tar.zst",
                  {{"runtime/bin/mirrowdale-lada-sidecar", TarEntry::File, probe, {}, 04755},
                   {"runtime/bin/fake-mode", TarEntry::File, std::string(probe_mode), {}},
                   {"runtime/lib/common.txt", TarEntry::File, "common", {}}});
    // The common, cuda and xpu packages share the runtime tree but have no file path in common, so
    // unpacking one over another overwrites nothing.
    write_tar_zst(bundle / "linux-x86_64-cuda.tar.zst", {{"runtime/lib/cuda.txt", TarEntry::File, "cuda", {}}});
    write_tar_zst(bundle / "linux-x86_64-xpu.tar.zst", {{"runtime/lib/xpu.txt", TarEntry::File, "xpu", {}}});
    write_tar_zst(bundle / "models.tar.zst", model_entries);

    LadaReleaseManifest& m = r.manifest;
    m.schema_version = 1;
    m.addon_id = "lada";
    m.version = "0.1.0";
    m.protocol_version = 1;
    m.license = "AGPL-3.0-only";
    m.source_url = t.source_url;
    m.upstream = {t.upstream_repository, std::string(kPinnedLadaUpstreamRevision), "AGPL-3.0-only"};
    m.model_repository = {t.model_repository, std::string(kPinnedLadaModelRevision), "AGPL-3.0-only"};
    m.backend_compatibility = compatibility();
    for (const auto& key : {"linux_x86_64_common", "linux_x86_64_cuda", "linux_x86_64_xpu", "model_bundle"}) {
        // The digest and size start out empty and are filled in by pin() on the next line. The
        // installed size is set to 1 << 20, or 1048576 bytes, before that call because pin()
        // copies it into the trust record.
        m.packages[key] = {fmt::format("{}/{}", release_url, package_file_name(key)), "", 0, 1 << 20};
        r.pin(key);
    }
    // No source archive is written; its digest is just 64 times "c", and the trust record repeats
    // the same digest and size.
    m.corresponding_source = {release_url + "/source.tar.zst", std::string(64, 'c'), 10, std::nullopt};
    t.corresponding_source = {std::string(64, 'c'), 10, std::nullopt};
    r.save();
    return r;
}

// A machine with one usable NVIDIA card (driver 575).
inline AcceleratorRoots nvidia_machine(const std::filesystem::path& root) {
    write_file(root / "sys/class/drm/card0/device/vendor", "0x10de\n");
    write_file(root / "proc/driver/nvidia/version", "NVRM version: NVIDIA UNIX x86_64 Kernel Module  575.51.02\n");
    // An ordinary empty file, not a device node.
    write_file(root / "dev/nvidiactl", "");
    // The caller passes these roots on, so that detection looks in this tree and not at the
    // machine running the test.
    return {root / "sys", root / "proc", root / "dev"};
}

}  // namespace mirrowdale::services::lada::fixture
