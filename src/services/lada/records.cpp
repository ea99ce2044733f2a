/*
 * Converts the add-on's records between JSON text and C++ structs, and commits the readiness
 * record to disk. Each parser sends its text through parse_strict_json, wraps the resulting object
 * in a FieldReader and takes the fields through TRY, so the first bad field ends the parse and its
 * message becomes the caller's error. States, backends and preferences travel as words, and the
 * word functions here serve both directions, which is what lets a written record be read back.
 * Only the readiness writer touches the file system; the rest works on values in memory.
 */
#include "services/lada/records.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "services/lada/strict_json.hpp"
#include "services/lada/text.hpp"
#include "util/json.hpp"
#include "util/try.hpp"
#include "util/unicode_text.hpp"
#include "util/uuid.hpp"

namespace mirrowdale::services::lada {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

// Indexed by the numeric value of LadaState, so the rows must stay in the order of the
// enumerators: Ready has the value 9 and its words are in row 9. The first word of a row goes into
// JSON, the second into log lines. A new state needs its row at the same position and a larger
// array size, otherwise states are written under the wrong word.
constexpr std::array<std::pair<std::string_view, std::string_view>, 11> kStates{{
    {"unsupported_platform", "UnsupportedPlatform"},
    {"not_installed", "NotInstalled"},
    {"accelerator_unavailable", "AcceleratorUnavailable"},
    {"incompatible_driver", "IncompatibleDriver"},
    {"downloading", "Downloading"},
    {"installing", "Installing"},
    {"probing", "Probing"},
    {"repair_required", "RepairRequired"},
    {"update_available", "UpdateAvailable"},
    {"ready", "Ready"},
    {"runtime_failure", "RuntimeFailure"},
}};

template <class T>
using Result = std::expected<T, std::string>;

// Has three outcomes: an error for a wrong type or an unknown word, an empty optional for an
// absent or null key, and a backend otherwise. Callers that need a backend must therefore test the
// optional as well as the error.
Result<std::optional<LadaBackend>> optional_backend(const FieldReader& fields, std::string_view key) {
    const json* value = fields.find(key);
    if (!value || value->is_null()) return std::optional<LadaBackend>();
    if (!value->is_string()) return std::unexpected(fields.invalid(key, "\"cuda\" or \"xpu\""));
    auto backend = parse_backend(value->get<std::string>());
    if (!backend)
        return std::unexpected(
            fmt::format("unknown variant `{}` for `{}`, expected `cuda` or `xpu`", value->get<std::string>(), key));
    return backend;
}

// Absence is tested first because optional_backend treats an absent key and a null one alike. An
// absent key is thus reported as missing, while an explicit null comes back empty and is reported
// as an invalid type.
Result<LadaBackend> required_backend(const FieldReader& fields, std::string_view key) {
    if (!fields.find(key)) return std::unexpected(fields.missing(key));
    TRY(backend, optional_backend(fields, key));
    if (!backend) return std::unexpected(fields.invalid(key, "\"cuda\" or \"xpu\""));
    return *backend;
}

std::string path_text(const fs::path& path) { return path.string(); }

}  // namespace

// The enum value is used as a row index without a range check, so the state must be one of the
// named enumerators.
std::string_view state_word(LadaState state) { return kStates[static_cast<std::size_t>(state)].first; }
std::string_view state_display(LadaState state) { return kStates[static_cast<std::size_t>(state)].second; }

// The reverse of state_word: the index of the matching row is cast back to the enum. Only the JSON
// word matches, and case counts, so "ready" is found while the log name "Ready" gives an empty
// result.
std::optional<LadaState> parse_state(std::string_view word) {
    for (std::size_t i = 0; i < kStates.size(); ++i)
        if (kStates[i].first == word) return static_cast<LadaState>(i);
    return std::nullopt;
}

std::string_view backend_word(LadaBackend backend) { return backend == LadaBackend::Cuda ? "cuda" : "xpu"; }

// Names a concrete backend, so "auto" is not accepted here; parse_preference is the reader that
// knows it.
std::optional<LadaBackend> parse_backend(std::string_view word) {
    if (word == "cuda") return LadaBackend::Cuda;
    if (word == "xpu") return LadaBackend::Xpu;
    return std::nullopt;
}

std::string_view preference_word(LadaBackendPreference preference) {
    switch (preference) {
        case LadaBackendPreference::Auto:
            return "auto";
        case LadaBackendPreference::Cuda:
            return "cuda";
        case LadaBackendPreference::Xpu:
            return "xpu";
    }
    // Reached only by a value outside the three enumerators; it keeps the function from ending
    // without a result.
    return "auto";
}

std::optional<LadaBackendPreference> parse_preference(std::string_view word) {
    if (word == "auto") return LadaBackendPreference::Auto;
    if (word == "cuda") return LadaBackendPreference::Cuda;
    if (word == "xpu") return LadaBackendPreference::Xpu;
    return std::nullopt;
}

std::expected<LadaBackendCompatibility, std::string> compatibility_from_json(const json& value) {
    TRY(fields, FieldReader::of(value, "LadaBackendCompatibility"));
    TRY(cuda_value, fields.required("cuda"));
    TRY(xpu_value, fields.required("xpu"));
    // Each nested object gets a reader of its own, so a bad field is reported against its own
    // record name and not against the outer one.
    TRY(cuda, FieldReader::of(*cuda_value, "CudaCompatibility"));
    TRY(xpu, FieldReader::of(*xpu_value, "XpuCompatibility"));
    LadaBackendCompatibility out;
    TRY(cuda_package, cuda.string("package"));
    TRY(variant, cuda.string("variant"));
    TRY(minimum, cuda.u32("minimum_driver_major"));
    TRY(xpu_package, xpu.string("package"));
    // The true makes an absent list an error; an empty array is still accepted.
    TRY(drivers, xpu.strings("kernel_drivers", true));
    TRY(render_node, xpu.boolean("requires_render_node"));
    // These lists are filled by position and must follow the member order in the structs. Package
    // and variant are both strings, so swapping them would still compile.
    out.cuda = {cuda_package, variant, minimum};
    out.xpu = {xpu_package, drivers, render_node};
    return out;
}

// ordered_json keeps keys in the order of insertion, so the order of these assignments is the key
// order in the written record.
ordered_json compatibility_to_json(const LadaBackendCompatibility& c) {
    ordered_json cuda;
    cuda["package"] = c.cuda.package;
    cuda["variant"] = c.cuda.variant;
    cuda["minimum_driver_major"] = c.cuda.minimum_driver_major;
    ordered_json xpu;
    xpu["package"] = c.xpu.package;
    xpu["kernel_drivers"] = c.xpu.kernel_drivers;
    xpu["requires_render_node"] = c.xpu.requires_render_node;
    ordered_json out;
    out["cuda"] = std::move(cuda);
    out["xpu"] = std::move(xpu);
    return out;
}

std::expected<LadaDeployment, std::string> parse_lada_deployment(std::string_view text) {
    TRY(value, parse_strict_json(text));
    TRY(fields, FieldReader::of(value, "LadaDeployment"));
    LadaDeployment d;
    TRY(addon_version, fields.string("addon_version"));
    TRY(protocol_version, fields.u32("protocol_version"));
    TRY(upstream_revision, fields.string("upstream_revision"));
    TRY(model_revision, fields.string("model_revision"));
    TRY(compat_value, fields.required("backend_compatibility"));
    TRY(compat, compatibility_from_json(*compat_value));
    TRY(selected_backend, required_backend(fields, "selected_backend"));
    TRY(selected_package, fields.string("selected_package"));
    // The digests may be left out, which gives an empty map. Once the key is present it must hold
    // an object, so null is refused, and a single value that is not a string fails the whole
    // record.
    if (const json* digests = fields.find("artifact_sha256")) {
        if (!digests->is_object()) return std::unexpected(fields.invalid("artifact_sha256", "a map"));
        for (const auto& [key, digest] : digests->items()) {
            if (!digest.is_string()) return std::unexpected(fields.invalid("artifact_sha256", "a map of strings"));
            d.artifact_sha256[key] = digest.get<std::string>();
        }
    }
    TRY(executable, fields.string("executable"));
    TRY(probe_config, fields.string("probe_config"));
    d.addon_version = addon_version;
    d.protocol_version = protocol_version;
    d.upstream_revision = upstream_revision;
    d.model_revision = model_revision;
    d.backend_compatibility = compat;
    d.selected_backend = selected_backend;
    d.selected_package = selected_package;
    d.executable = executable;
    d.probe_config = probe_config;
    return d;
}

std::expected<std::string, std::string> serialize_lada_deployment(const LadaDeployment& d) {
    const std::string executable = path_text(d.executable);
    const std::string probe_config = path_text(d.probe_config);
    // POSIX paths are plain bytes while JSON text has to be UTF-8, so both paths are checked
    // before any of the record is built.
    if (!is_valid_utf8(executable) || !is_valid_utf8(probe_config))
        return std::unexpected(std::string("path contains invalid UTF-8 characters"));
    ordered_json out;
    out["addon_version"] = d.addon_version;
    out["protocol_version"] = d.protocol_version;
    out["upstream_revision"] = d.upstream_revision;
    out["model_revision"] = d.model_revision;
    out["backend_compatibility"] = compatibility_to_json(d.backend_compatibility);
    out["selected_backend"] = backend_word(d.selected_backend);
    out["selected_package"] = d.selected_package;
    // Starts as an explicit object because a default ordered_json is null. With no digests the
    // file then holds {} and not null, which parse_lada_deployment would refuse.
    ordered_json digests = ordered_json::object();
    for (const auto& [key, digest] : d.artifact_sha256) digests[key] = digest;
    out["artifact_sha256"] = std::move(digests);
    out["executable"] = executable;
    out["probe_config"] = probe_config;
    return util::to_pretty(out);
}

// Status and configured backend are required and must be known words. Reason, active backend and
// evidence may be absent or null, and both cases end as an empty optional.
std::expected<LadaReadiness, std::string> parse_lada_readiness(std::string_view text) {
    TRY(value, parse_strict_json(text));
    TRY(fields, FieldReader::of(value, "LadaReadiness"));
    LadaReadiness r;
    TRY(status_text, fields.string("status"));
    auto status = parse_state(status_text);
    if (!status) return std::unexpected(fmt::format("unknown variant `{}` for `status`", status_text));
    TRY(reason, fields.optional_string("reason"));
    TRY(configured_text, fields.string("configured_backend"));
    auto configured = parse_preference(configured_text);
    if (!configured)
        return std::unexpected(fmt::format("unknown variant `{}` for `configured_backend`", configured_text));
    TRY(active, optional_backend(fields, "active_backend"));
    r.status = *status;
    r.reason = reason;
    r.configured_backend = *configured;
    r.active_backend = active;
    // Null counts as no evidence, so a record written without evidence reads back with an empty
    // optional and not with one that holds a JSON null.
    if (const json* evidence = fields.find("probe_evidence"); evidence && !evidence->is_null())
        r.probe_evidence = *evidence;
    return r;
}

// Empty optionals are written as null and not left out, so the five keys are present in each
// record.
std::string serialize_lada_readiness(const LadaReadiness& r) {
    ordered_json out;
    out["status"] = state_word(r.status);
    out["reason"] = r.reason ? ordered_json(*r.reason) : ordered_json(nullptr);
    out["configured_backend"] = preference_word(r.configured_backend);
    out["active_backend"] = r.active_backend ? ordered_json(backend_word(*r.active_backend)) : ordered_json(nullptr);
    // The evidence is a plain (sorted) object; carried over as it is.
    out["probe_evidence"] = r.probe_evidence ? ordered_json::parse(r.probe_evidence->dump()) : ordered_json(nullptr);
    return util::to_pretty(out);
}

// Holds the same five fields as the file form, but plain json sorts its keys, so the order of the
// assignments has no effect on the result. The evidence already has this type and is copied
// without a trip through text.
json serialize_lada_readiness_view(const LadaReadiness& r) {
    json out;
    out["status"] = state_word(r.status);
    out["reason"] = r.reason ? json(*r.reason) : json(nullptr);
    out["configured_backend"] = preference_word(r.configured_backend);
    out["active_backend"] = r.active_backend ? json(backend_word(*r.active_backend)) : json(nullptr);
    out["probe_evidence"] = r.probe_evidence ? *r.probe_evidence : json(nullptr);
    return out;
}

std::expected<SidecarProbeReport, std::string> parse_sidecar_probe_report(std::string_view text) {
    TRY(value, parse_strict_json(text));
    TRY(fields, FieldReader::of(value, "SidecarProbeReport"));
    SidecarProbeReport p;
    TRY(addon_version, fields.optional_string("addon_version"));
    // optional_string returns an empty optional for both an absent key and a null one. This second
    // look separates them: an absent version is accepted and becomes an empty string below, a null
    // one is an error.
    if (const json* v = fields.find("addon_version"); v && v->is_null())
        return std::unexpected(fields.invalid("addon_version", "a string"));
    TRY(protocol_version, fields.u32("protocol_version"));
    TRY(upstream_revision, fields.string("upstream_revision"));
    TRY(revision_compatible, fields.boolean("revision_compatible"));
    TRY(model_revision, fields.string("model_revision"));
    TRY(model_revision_compatible, fields.boolean("model_revision_compatible"));
    TRY(weights_ready, fields.boolean("weights_ready"));
    TRY(requested_backend, fields.string("requested_backend"));
    TRY(active_backend, optional_backend(fields, "active_backend"));
    TRY(ready, fields.boolean("ready"));
    TRY(reason, fields.optional_string("reason"));
    // The false lets the list be absent, which reads as no issues.
    TRY(issues, fields.strings("issues", false));
    TRY(model_error, fields.optional_string("model_error"));
    TRY(backend_error, fields.optional_string("backend_error"));
    p.addon_version = addon_version.value_or("");
    p.protocol_version = protocol_version;
    p.upstream_revision = upstream_revision;
    p.revision_compatible = revision_compatible;
    p.model_revision = model_revision;
    p.model_revision_compatible = model_revision_compatible;
    p.weights_ready = weights_ready;
    p.requested_backend = requested_backend;
    p.active_backend = active_backend;
    p.ready = ready;
    p.reason = reason;
    p.issues = issues;
    // Evidence is taken in whatever JSON shape it arrives. When the key is absent the member keeps
    // its default, a JSON null.
    if (const json* v = fields.find("backend_evidence")) p.backend_evidence = *v;
    if (const json* v = fields.find("model_evidence")) p.model_evidence = *v;
    p.model_error = model_error;
    p.backend_error = backend_error;
    return p;
}

// Missing optional texts and a missing backend become null. An add-on version that was absent from
// the parsed report appears here as an empty string, since the struct does not record its absence.
std::expected<json, std::string> serialize_sidecar_probe_report(const SidecarProbeReport& p) {
    auto text = [](const std::optional<std::string>& t) { return t ? json(*t) : json(nullptr); };
    json out;
    out["addon_version"] = p.addon_version;
    out["protocol_version"] = p.protocol_version;
    out["upstream_revision"] = p.upstream_revision;
    out["revision_compatible"] = p.revision_compatible;
    out["model_revision"] = p.model_revision;
    out["model_revision_compatible"] = p.model_revision_compatible;
    out["weights_ready"] = p.weights_ready;
    out["requested_backend"] = p.requested_backend;
    out["active_backend"] = p.active_backend ? json(backend_word(*p.active_backend)) : json(nullptr);
    out["ready"] = p.ready;
    out["reason"] = text(p.reason);
    out["issues"] = p.issues;
    out["backend_evidence"] = p.backend_evidence;
    out["model_evidence"] = p.model_evidence;
    out["model_error"] = text(p.model_error);
    out["backend_error"] = text(p.backend_error);
    return out;
}

// Leaves the active backend and the evidence empty; a caller that has them must set them
// afterwards. The reason is set even when the text is empty, so it is then written as "" and not
// as null.
LadaReadiness new_lada_readiness(LadaState status, LadaBackendPreference preference, std::string reason) {
    LadaReadiness r;
    r.status = status;
    r.reason = std::move(reason);
    r.configured_backend = preference;
    return r;
}

// One of these three issues is enough, wherever it stands in the list. Other issues are passed
// over, and an empty list gives false.
bool issues_require_repair(const std::vector<std::string>& issues) {
    for (const auto& issue : issues)
        if (issue == "weights_invalid" || issue == "incompatible_protocol" || issue == "incompatible_revision")
            return true;
    return false;
}

std::string_view inactive_accelerator_reason() { return "The LADA runtime probe did not prove an active accelerator"; }

std::string bounded_lada_text(std::string_view text) {
    const std::string clean = lossy_utf8(text);
    // This view points into the local string above, so the returned text has to be copied out of
    // it.
    const std::string_view kept = util::trim_unicode_white_space(clean);
    std::size_t chars = 0;
    for (std::size_t i = 0; i < kept.size(); ++i) {
        // Bytes of the form 10xxxxxx continue a character and are not counted. The two bytes C3 A9
        // of "é" thus count once: C3 is counted, and A9 masked with C0 gives 80 and is skipped.
        if ((static_cast<unsigned char>(kept[i]) & 0xC0) == 0x80) continue;
        // Tested before counting, so the cut falls on the first byte of character 513 and never
        // inside a character. A text of exactly 512 characters ends the loop first and is returned
        // without the ellipsis.
        if (chars == 512) return std::string(kept.substr(0, i)) + "\u2026";
        ++chars;
    }
    return std::string(kept);
}

std::expected<void, std::string> write_lada_readiness_file(const fs::path& lada_dir, const LadaReadiness& readiness) {
    std::error_code ec;
    fs::create_directories(lada_dir, ec);
    if (ec) return std::unexpected(fmt::format("Failed to create LADA state directory: {}", ec.message()));
    // The state directory must be ours and a real directory: a link planted in its place would
    // send the write elsewhere.
    struct stat info {};
    // lstat reports on the link itself, so a link to a directory fails the S_ISDIR test below;
    // stat would describe the link's target.
    if (::lstat(lada_dir.c_str(), &info) != 0)
        return std::unexpected(fmt::format("Failed to create LADA state directory: {}", std::strerror(errno)));
    if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid())
        return std::unexpected(
            std::string("Failed to create LADA state directory: not a directory owned by this user"));

    const fs::path target = lada_dir / "readiness.json";
    // The temporary file lies in the target's own directory because rename can't replace a file
    // across file systems. The fresh UUID keeps concurrent writers from sharing a temporary file.
    const fs::path temporary = lada_dir / fmt::format(".{}.{}.tmp", "readiness.json", util::new_uuid_v4());
    const std::string text = serialize_lada_readiness(readiness);

    // O_EXCL refuses a name that already exists. The mode limits the file to its owner, and the
    // rename carries that mode over to readiness.json.
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected(fmt::format("Failed to create LADA readiness state: {}", std::strerror(errno)));
    // Removes the temporary file but does not close the descriptor, so callers that still hold it
    // open close it first. The message is built before unlink, which may change errno.
    auto fail = [&](std::string_view what) -> std::expected<void, std::string> {
        const std::string message = fmt::format("{}: {}", what, std::strerror(errno));
        ::unlink(temporary.c_str());
        return std::unexpected(message);
    };
    std::size_t written = 0;
    // write may take only part of the text, so the loop goes on from the count reached so far. An
    // interrupted call is repeated, and a result of zero counts as failure so that the loop can't
    // spin forever.
    while (written < text.size()) {
        const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ::close(fd);
            return fail("Failed to write LADA readiness");
        }
        written += static_cast<std::size_t>(n);
    }
    // The contents must reach the disk before the rename; otherwise a crash could leave the final
    // name on an empty or partial file.
    if (::fsync(fd) != 0) {
        ::close(fd);
        return fail("Failed to sync LADA readiness");
    }
    ::close(fd);
    if (::rename(temporary.c_str(), target.c_str()) != 0) return fail("Failed to commit LADA readiness");
    // Flushing the directory makes the rename itself durable. From here on the new readiness.json
    // is already in place, so an error means that its survival of a crash is uncertain, not that
    // the old record was kept.
    const int dir = ::open(lada_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return std::unexpected(fmt::format("Failed to sync LADA state directory: {}", std::strerror(errno)));
    const int synced = ::fsync(dir);
    // Saved because the close that follows may overwrite errno.
    const int saved = errno;
    ::close(dir);
    if (synced != 0)
        return std::unexpected(fmt::format("Failed to sync LADA state directory: {}", std::strerror(saved)));
    return {};
}

}  // namespace mirrowdale::services::lada
