/*
 * Turns release manifests from JSON into typed values and back, and decides whether one is the
 * release the program trusts. Parsing checks only shape and types; validate_lada_release_manifest
 * then compares the content with the pinned trust, so a parsed manifest must not be used before it
 * has passed. The trust is itself made from a pinned manifest by lada_release_trust, which runs
 * the same validation on it. The URL and digest helpers serve the validation as well as the
 * installer.
 */
#include "services/lada/manifest.hpp"

#include <curl/curl.h>

#include <cctype>
#include <memory>
#include <set>

#include <fmt/format.h>

#include "services/lada/strict_json.hpp"
#include "services/lada/text.hpp"
#include "util/json.hpp"
#include "util/try.hpp"

namespace mirrowdale::services::lada {

namespace {

using nlohmann::ordered_json;

// Short form for the readers below, where TRY hands the first error on to the caller.
template <class T>
using Result = std::expected<T, std::string>;

// The package keys with their file names on the release. The validation builds each expected URL
// from this table, so a key added to the manifest needs a row here too.
constexpr std::pair<std::string_view, std::string_view> kPackageFiles[] = {
    {"linux_x86_64_common", "linux-x86_64-common.tar.zst"},
    {"linux_x86_64_cuda", "linux-x86_64-cuda.tar.zst"},
    {"linux_x86_64_xpu", "linux-x86_64-xpu.tar.zst"},
    {"model_bundle", "models.tar.zst"},
};

// Used for both the upstream and the model repository. The values are only read as strings;
// whether they are the right ones is for the validation to say.
Result<LadaReleaseIdentity> identity_from(const json& value) {
    TRY(fields, FieldReader::of(value, "LadaReleaseIdentity"));
    TRY(repository, fields.string("repository"));
    TRY(revision, fields.string("revision"));
    TRY(license, fields.string("license"));
    return LadaReleaseIdentity{repository, revision, license};
}

Result<LadaModel> model_from(const json& value) {
    TRY(fields, FieldReader::of(value, "LadaModel"));
    TRY(name, fields.string("name"));
    TRY(role, fields.string("role"));
    TRY(variant, fields.string("variant"));
    // A model that does not say whether it is the default counts as not being one.
    TRY(is_default, fields.optional_boolean("default"));
    TRY(size, fields.u64("size"));
    TRY(sha256, fields.string("sha256"));
    TRY(source_url, fields.string("source_url"));
    return LadaModel{name, role, variant, is_default.value_or(false), size, sha256, source_url};
}

Result<LadaArtifact> artifact_from(const json& value) {
    TRY(fields, FieldReader::of(value, "LadaArtifact"));
    TRY(url, fields.string("url"));
    TRY(sha256, fields.string("sha256"));
    TRY(size, fields.u64("size"));
    // Left optional because the corresponding source is read by the same function and needs no
    // installed size; the validation demands one for each package.
    TRY(installed, fields.optional_u64("installed_size"));
    return LadaArtifact{url, sha256, size, installed};
}

// ordered_json keeps the keys in the order they are set, so the output has a steady layout.
ordered_json identity_json(const LadaReleaseIdentity& i) {
    ordered_json out;
    out["repository"] = i.repository;
    out["revision"] = i.revision;
    out["license"] = i.license;
    return out;
}

ordered_json artifact_json(const LadaArtifact& a) {
    ordered_json out;
    out["url"] = a.url;
    out["sha256"] = a.sha256;
    out["size"] = a.size;
    // A missing size is written as null instead of leaving the key out.
    out["installed_size"] = a.installed_size ? ordered_json(*a.installed_size) : ordered_json(nullptr);
    return out;
}

// Accepts one path component only: "a/b", "..", an empty name or one with a NUL inside is refused.
// The NUL matters because C file calls would end the name there and see a different one.
bool plain_file_name(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

// The pinned digest and sizes of one artifact; the digest compares without regard to case.
bool matches_pin(const LadaArtifact& artifact, const PinnedArtifact& pin, bool with_installed_size) {
    // With the flag set, an installed size given on one side only is a mismatch. The corresponding
    // source is compared without it.
    return ascii_lower(artifact.sha256) == ascii_lower(pin.sha256) && artifact.size == pin.size &&
           (!with_installed_size || artifact.installed_size == pin.installed_size);
}

}  // namespace

// An unknown key gives an empty view. The validation asks only after it has fixed the set of keys,
// so there each lookup finds its row.
std::string_view package_file_name(std::string_view key) {
    for (const auto& [k, file] : kPackageFiles)
        if (k == key) return file;
    return {};
}

// Returns nothing but success or an error whose text starts from the label, so callers name the
// URL in their own terms.
std::expected<void, std::string> parse_https_url(std::string_view text, std::string_view label) {
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), curl_url_cleanup);
    const std::string owned(text);
    // The flag lets curl parse schemes it does not support, so such a URL gets the clearer answer
    // that HTTPS is needed instead of a parse error.
    const CURLUcode code = curl_url_set(url.get(), CURLUPART_URL, owned.c_str(), CURLU_NON_SUPPORT_SCHEME);
    // Whitespace is looked for apart from curl's verdict, so a URL holding any is refused even if
    // it parses.
    if (code != CURLUE_OK || owned.find_first_of(" \t\r\n") != std::string::npos)
        return std::unexpected(fmt::format("Invalid {} URL: {}", label,
                                           code != CURLUE_OK ? curl_url_strerror(code) : "invalid characters"));
    char* scheme = nullptr;
    char* host = nullptr;
    curl_url_get(url.get(), CURLUPART_SCHEME, &scheme, 0);
    curl_url_get(url.get(), CURLUPART_HOST, &host, 0);
    // Must be worked out before the two strings are freed. A part that curl could not give stays
    // null and makes the test fail; curl_free accepts null.
    const bool https = scheme && std::string_view(scheme) == "https" && host && *host;
    curl_free(scheme);
    curl_free(host);
    if (!https) return std::unexpected(fmt::format("{} URL must use HTTPS", label));
    return {};
}

std::expected<std::string, std::string> artifact_file_name(std::string_view text) {
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), curl_url_cleanup);
    const std::string owned(text);
    const CURLUcode code = curl_url_set(url.get(), CURLUPART_URL, owned.c_str(), CURLU_NON_SUPPORT_SCHEME);
    if (code != CURLUE_OK)
        return std::unexpected(fmt::format("Invalid LADA artifact URL: {}", curl_url_strerror(code)));
    char* path = nullptr;
    curl_url_get(url.get(), CURLUPART_PATH, &path, 0);
    std::string full = path ? path : "";
    curl_free(path);
    const auto slash = full.rfind('/');
    std::string last = slash == std::string::npos ? full : full.substr(slash + 1);
    if (last.empty()) return std::unexpected(std::string("LADA artifact URL has no filename"));
    return last;
}

// A SHA-256 digest is 32 bytes, so 64 hex digits, in either case. The characters are read as
// unsigned char because isxdigit is undefined for negative values.
std::expected<void, std::string> check_lada_digest_text(std::string_view text, std::string_view label) {
    bool ok = text.size() == 64;
    for (unsigned char c : text) ok = ok && std::isxdigit(c);
    if (!ok) return std::unexpected(fmt::format("{} has an invalid SHA-256 digest", label));
    return {};
}

// Stops at the first field that is missing or of the wrong type. The fields are read into locals
// and moved to the result at the end; no error path returns a half-filled manifest.
std::expected<LadaReleaseManifest, std::string> parse_lada_release_manifest(std::string_view text) {
    // The packages object is a map: a key given twice there keeps its last value.
    TRY(value,
        parse_strict_json(text, [](int depth, std::string_view key) { return depth == 1 && key == "packages"; }));
    TRY(fields, FieldReader::of(value, "LadaReleaseManifest"));
    LadaReleaseManifest m;
    TRY(schema, fields.u32("schema_version"));
    TRY(addon_id, fields.string("addon_id"));
    TRY(version, fields.string("version"));
    TRY(protocol, fields.u32("protocol_version"));
    TRY(license, fields.string("license"));
    TRY(source_url, fields.string("source_url"));
    TRY(upstream_value, fields.required("upstream"));
    TRY(upstream, identity_from(*upstream_value));
    TRY(model_repo_value, fields.required("model_repository"));
    TRY(model_repository, identity_from(*model_repo_value));
    TRY(models_value, fields.required("models"));
    // Tested by hand, since required only makes sure that the field is there, not what kind of
    // value it holds.
    if (!models_value->is_array()) return std::unexpected(fields.invalid("models", "a sequence"));
    for (const auto& entry : *models_value) {
        TRY(model, model_from(entry));
        m.models.push_back(std::move(model));
    }
    TRY(compat_value, fields.required("backend_compatibility"));
    TRY(compat, compatibility_from_json(*compat_value));
    TRY(packages_value, fields.required("packages"));
    if (!packages_value->is_object()) return std::unexpected(fields.invalid("packages", "a map"));
    // Any key is accepted at this point; the validation later insists on the exact set.
    for (const auto& [key, entry] : packages_value->items()) {
        TRY(artifact, artifact_from(entry));
        m.packages[key] = std::move(artifact);
    }
    TRY(source_value, fields.required("corresponding_source"));
    TRY(source, artifact_from(*source_value));
    m.schema_version = schema;
    m.addon_id = addon_id;
    m.version = version;
    m.protocol_version = protocol;
    m.license = license;
    m.source_url = source_url;
    m.upstream = upstream;
    m.model_repository = model_repository;
    m.backend_compatibility = compat;
    m.corresponding_source = source;
    return m;
}

// Goes from the cheap identity check to the details and returns the first mismatch. Nearly every
// value is compared with the trust or with a constant, so a manifest cannot bring in a source,
// model or package of its own. Later steps lean on earlier ones: the package loop relies on the
// key set tested just before it.
std::expected<void, std::string> validate_lada_release_manifest(const LadaReleaseManifest& m,
                                                                const LadaReleaseTrust& t) {
    // The licence is a constant here and not part of the trust, so another licence needs a change
    // in the code.
    const LadaReleaseIdentity upstream{t.upstream_repository, t.upstream_revision, "AGPL-3.0-only"};
    const LadaReleaseIdentity models{t.model_repository, t.model_revision, "AGPL-3.0-only"};
    if (m.schema_version != 1 || m.addon_id != "lada" || m.version != kRequiredLadaAddonVersion ||
        m.protocol_version != kLadaProtocolVersion || m.license != "AGPL-3.0-only" || m.source_url != t.source_url ||
        m.upstream != upstream || m.model_repository != models)
        return std::unexpected(
            std::string("The LADA release manifest does not match Mirrowdale's trusted release identity"));
    if (auto ok = parse_https_url(m.source_url, "source"); !ok) return ok;
    if (auto ok = parse_https_url(m.upstream.repository, "upstream repository"); !ok) return ok;
    if (auto ok = parse_https_url(m.model_repository.repository, "model repository"); !ok) return ok;

    // Equal counts, names without repeats and a pinned entry for each name together prove that the
    // two sets are the same. With three pinned models, three different names that are all pinned
    // leave none out.
    if (m.models.size() != t.models.size())
        return std::unexpected(std::string("The LADA release manifest has an unexpected model set"));
    std::set<std::string> names;
    int default_detection = 0;
    int default_restoration = 0;
    for (const auto& model : m.models) {
        if (!plain_file_name(model.name) || !names.insert(model.name).second)
            return std::unexpected(std::string("The LADA release manifest contains an unsafe or duplicate model name"));
        const LadaModel* pinned = nullptr;
        for (const auto& p : t.models)
            if (p.name == model.name) pinned = &p;
        if (!pinned) return std::unexpected(fmt::format("Unexpected LADA model: {}", model.name));
        // The model's address is rebuilt from the pinned repository and revision, so a link to a
        // branch or to another commit does not pass.
        const std::string expected_source =
            fmt::format("{}/resolve/{}/{}", t.model_repository, t.model_revision, model.name);
        // The digest is compared letter by letter, so here its case counts, unlike the package
        // digests in matches_pin.
        if (model.sha256 != pinned->sha256 || model.size != pinned->size || model.role != pinned->role ||
            model.variant != pinned->variant || model.is_default != pinned->is_default ||
            model.source_url != expected_source)
            return std::unexpected(fmt::format("LADA model identity mismatch: {}", model.name));
        if (auto ok = parse_https_url(model.source_url, "model source"); !ok) return ok;
        if (model.is_default && model.role == "detection") ++default_detection;
        if (model.is_default && model.role == "restoration") ++default_restoration;
    }
    // Exactly one default for each role: with none or two there would be no clear choice.
    if (default_detection != 1 || default_restoration != 1)
        return std::unexpected(
            std::string("The LADA manifest must select one default detection and restoration model"));

    const auto& cuda = m.backend_compatibility.cuda;
    const auto& xpu = m.backend_compatibility.xpu;
    // The CUDA variant and its minimum driver are accepted only as a pair: cu128 with 570 or cu126
    // with 560. A manifest with cu128 and 560 is refused.
    const bool variant_ok = (cuda.variant == "cu128" && cuda.minimum_driver_major == 570) ||
                            (cuda.variant == "cu126" && cuda.minimum_driver_major == 560);
    // The order of the kernel drivers counts too, since the whole lists are compared.
    if (!variant_ok || cuda.package != "linux_x86_64_cuda" || xpu.package != "linux_x86_64_xpu" ||
        xpu.kernel_drivers != std::vector<std::string>{"i915", "xe"} || !xpu.requires_render_node)
        return std::unexpected(std::string("The LADA release manifest has incompatible backend metadata"));

    std::set<std::string> keys;
    for (const auto& [key, artifact] : m.packages) keys.insert(key);
    // The two accelerator package names were fixed above, so this leaves exactly the four keys of
    // kPackageFiles. run_installation looks its packages up with at() on the strength of it.
    if (keys != std::set<std::string>{"linux_x86_64_common", cuda.package, xpu.package, "model_bundle"})
        return std::unexpected(std::string("The LADA release manifest has an unexpected package topology"));
    for (const auto& [key, a] : m.packages) {
        if (auto ok = parse_https_url(a.url, fmt::format("{} package", key)); !ok) return ok;
        // A joined address with a single slash, which holds because lada_release_trust strips the
        // slashes from the end of the release URL.
        if (a.url != fmt::format("{}/{}", t.release_url, package_file_name(key)))
            return std::unexpected(fmt::format("{} has an unexpected package URL", key));
        if (auto ok = check_lada_digest_text(a.sha256, key); !ok) return ok;
        // Zero is refused along with sizes over the limit. These limits are for one package; the
        // installer tests the sum of those it selects.
        if (a.size < 1 || a.size > kMaxPackageBytes)
            return std::unexpected(fmt::format("{} has an invalid download size", key));
        if (!a.installed_size) return std::unexpected(fmt::format("{} is missing its installed size", key));
        if (*a.installed_size < 1 || *a.installed_size > kMaxInstalledBytes)
            return std::unexpected(fmt::format("{} has an invalid installed size", key));
        // The digest and both sizes must also equal the pinned ones, so passing the range checks
        // alone is not enough.
        auto pin = t.packages.find(key);
        if (pin == t.packages.end() || !matches_pin(a, pin->second, true))
            return std::unexpected(fmt::format("{} does not match the pinned LADA release", key));
    }
    // The source archive goes through the same steps as a package, except that its installed size
    // is neither demanded nor compared.
    const LadaArtifact& s = m.corresponding_source;
    if (auto ok = parse_https_url(s.url, "corresponding source"); !ok) return ok;
    if (s.url != t.release_url + "/source.tar.zst")
        return std::unexpected(std::string("The LADA corresponding source has an unexpected URL"));
    if (auto ok = check_lada_digest_text(s.sha256, "corresponding source"); !ok) return ok;
    if (s.size < 1 || s.size > kMaxPackageBytes)
        return std::unexpected(std::string("The LADA corresponding source has an invalid download size"));
    if (!matches_pin(s, t.corresponding_source, false))
        return std::unexpected(std::string("corresponding source does not match the pinned LADA release"));
    return {};
}

// Writes the keys that parse_lada_release_manifest reads, in a fixed order. It does not validate,
// so a manifest that would be refused can still be written.
std::string serialize_lada_release_manifest(const LadaReleaseManifest& m) {
    ordered_json out;
    out["schema_version"] = m.schema_version;
    out["addon_id"] = m.addon_id;
    out["version"] = m.version;
    out["protocol_version"] = m.protocol_version;
    out["license"] = m.license;
    out["source_url"] = m.source_url;
    out["upstream"] = identity_json(m.upstream);
    out["model_repository"] = identity_json(m.model_repository);
    ordered_json models = ordered_json::array();
    for (const auto& model : m.models) {
        ordered_json entry;
        entry["name"] = model.name;
        entry["role"] = model.role;
        entry["variant"] = model.variant;
        entry["default"] = model.is_default;
        entry["size"] = model.size;
        entry["sha256"] = model.sha256;
        entry["source_url"] = model.source_url;
        models.push_back(std::move(entry));
    }
    out["models"] = std::move(models);
    out["backend_compatibility"] = compatibility_to_json(m.backend_compatibility);
    ordered_json packages = ordered_json::object();
    for (const auto& [key, artifact] : m.packages) packages[key] = artifact_json(artifact);
    out["packages"] = std::move(packages);
    out["corresponding_source"] = artifact_json(m.corresponding_source);
    return util::to_pretty(out);
}

// Builds the trust from the program's own pinned manifest. The closing validation compares many
// values with copies of themselves; what it really tests are the fixed rules, such as versions,
// licence, backend pairs, package keys, size limits and that every package URL lies under the
// given release URL.
std::expected<LadaReleaseTrust, std::string> lada_release_trust(std::string_view release_url,
                                                                std::string_view manifest_text) {
    auto m = parse_lada_release_manifest(manifest_text);
    if (!m) return std::unexpected(fmt::format("The pinned LADA release manifest is unreadable: {}", m.error()));
    LadaReleaseTrust t;
    t.release_url = std::string(release_url);
    while (t.release_url.ends_with('/')) t.release_url.pop_back();
    TRY_OK(parse_https_url(t.release_url, "release"));
    t.source_url = m->source_url;
    t.upstream_repository = m->upstream.repository;
    t.upstream_revision = m->upstream.revision;
    t.model_repository = m->model_repository.repository;
    t.model_revision = m->model_repository.revision;
    // A full commit id has 40 hex digits, in small letters here. A branch name, a tag or a
    // shortened id could point to something else later, so none of them is accepted as a pin.
    auto hex40 = [](const std::string& text) {
        return text.size() == 40 && text.find_first_not_of("0123456789abcdef") == std::string::npos;
    };
    if (!hex40(t.upstream_revision) || !hex40(t.model_revision))
        return std::unexpected(std::string("The pinned LADA release names no exact upstream and model commits"));
    t.models = m->models;
    // The URL is not kept with the pin, because the validation derives it from the release URL and
    // the key.
    for (const auto& [key, artifact] : m->packages)
        t.packages[key] = {artifact.sha256, artifact.size, artifact.installed_size};
    t.corresponding_source = {m->corresponding_source.sha256, m->corresponding_source.size,
                              m->corresponding_source.installed_size};
    // The pinned manifest must be one the installer would accept from the release itself.
    if (auto ok = validate_lada_release_manifest(*m, t); !ok)
        return std::unexpected(fmt::format("The pinned LADA release manifest is not acceptable: {}", ok.error()));
    return t;
}

}  // namespace mirrowdale::services::lada
