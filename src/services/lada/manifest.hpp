#pragma once
// The release manifest of the restoration add-on: one JSON document naming the release, its
// upstream and model revisions, its models, its accelerator variants and every package with its
// URL, digest and sizes.  It is trusted only when it matches the release this build pins: every
// URL, every model and every package digest and size is compared with the built-in values, so a
// manifest from anywhere (the pinned download or a local override file) can only describe the one
// release this program accepts.

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "services/lada/records.hpp"

namespace mirrowdale::services::lada {

struct LadaReleaseIdentity {
    std::string repository;
    std::string revision;
    std::string license;
    bool operator==(const LadaReleaseIdentity&) const = default;
};

struct LadaModel {
    std::string name;
    std::string role;
    std::string variant;
    bool is_default = false;
    std::uint64_t size = 0;
    std::string sha256;
    std::string source_url;
};

struct LadaArtifact {
    std::string url;
    std::string sha256;
    std::uint64_t size = 0;
    std::optional<std::uint64_t> installed_size;
};

struct LadaReleaseManifest {
    std::uint32_t schema_version = 0;
    std::string addon_id;
    std::string version;
    std::uint32_t protocol_version = 0;
    std::string license;
    std::string source_url;
    LadaReleaseIdentity upstream;
    LadaReleaseIdentity model_repository;
    std::vector<LadaModel> models;
    LadaBackendCompatibility backend_compatibility;
    std::map<std::string, LadaArtifact> packages;
    LadaArtifact corresponding_source;
};

// One pinned file of the release: its digest (lower-case hexadecimal) and sizes.
struct PinnedArtifact {
    std::string sha256;
    std::uint64_t size = 0;
    std::optional<std::uint64_t> installed_size;
};

// The release this build accepts.
struct LadaReleaseTrust {
    std::string release_url;  // without a trailing "/"
    std::string source_url;
    std::string upstream_repository;
    std::string upstream_revision;  // 40 hexadecimal digits
    std::string model_repository;
    std::string model_revision;                      // 40 hexadecimal digits
    std::vector<LadaModel> models;                   // name, role, variant, default, size, sha256
    std::map<std::string, PinnedArtifact> packages;  // by package key
    PinnedArtifact corresponding_source;
    std::string manifest_url() const { return release_url + "/release-manifest.json"; }
};

// The release the build names, from its settings MIRROWDALE_LADA_RELEASE_URL (where the release's
// files are published) and MIRROWDALE_LADA_RELEASE_MANIFEST (that release's manifest, whose
// identity, models, digests and sizes become the pins); nothing when the build names none.
const std::optional<LadaReleaseTrust>& built_in_lada_release();
inline constexpr std::string_view kNoLadaReleaseMessage = "This build names no LADA release";

// The pins of a release published at `release_url` (no trailing "/") with this manifest.
std::expected<LadaReleaseTrust, std::string> lada_release_trust(std::string_view release_url,
                                                                std::string_view manifest_text);

// The four package keys and the file name each one's URL must end in.
std::string_view package_file_name(std::string_view key);

inline constexpr std::uint64_t kMaxManifestBytes = 2'097'152;
inline constexpr std::uint64_t kMaxPackageBytes = 21'474'836'480ULL;
inline constexpr std::uint64_t kMaxInstalledBytes = 32'212'254'720ULL;
inline constexpr std::string_view kManifestVariable = "MIRROWDALE_LADA_RELEASE_MANIFEST";

std::expected<LadaReleaseManifest, std::string> parse_lada_release_manifest(std::string_view text);
std::expected<void, std::string> validate_lada_release_manifest(const LadaReleaseManifest& manifest,
                                                                const LadaReleaseTrust& trust);
// `release-manifest.json`: pretty, keys in declared order.
std::string serialize_lada_release_manifest(const LadaReleaseManifest& manifest);

std::expected<void, std::string> check_lada_digest_text(std::string_view text, std::string_view label);
// "Invalid {} URL: {}" / "{} URL must use HTTPS"; answers the URL's scheme-checked text.
std::expected<void, std::string> parse_https_url(std::string_view text, std::string_view label);

// The last segment of a URL's path as written (no percent-decoding), for packages read from a
// local bundle: "Invalid LADA artifact URL: {}" or "LADA artifact URL has no filename".
std::expected<std::string, std::string> artifact_file_name(std::string_view url);

// Where the manifest came from: the local override file, or the pinned download.
struct ManifestOrigin {
    std::optional<std::filesystem::path> local_file;
};

}  // namespace mirrowdale::services::lada
