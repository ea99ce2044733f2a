/*
 * Turns the captured output of a probe process into one readiness value. The standard output is
 * parsed as a report, then checked in a fixed order: exit status, pinned identity, proof of
 * readiness, and finally the failure causes. The order matters because the first check that
 * matches decides both the state and the reason text. Ready is built by hand in a single place,
 * while the failures go through one small helper that carries the requested backend along.
 */
#include "services/lada/probe_outcome.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "services/lada/install.hpp"
#include "util/unicode_text.hpp"

namespace mirrowdale::services::lada {

namespace {

// Strict test for a boolean true: a missing key, the number 1, the string "true" or a value that
// is not an object all count as false.
bool json_true_at(const json& value, std::string_view key) {
    if (!value.is_object()) return false;
    auto it = value.find(key);
    return it != value.end() && it->is_boolean() && it->get<bool>();
}

// Both revisions must have the full 40 characters, equal the pinned ones and be flagged compatible
// by the report itself. Without pins nothing can hold, so a build that names no release ends in
// RepairRequired. Since weights_ready is part of this test, weights that are not ready also lead
// to repair, before any model error is looked at.
bool identity_holds(const SidecarProbeReport& r) {
    const auto pinned = pinned_lada_revisions();
    if (!pinned) return false;
    return r.addon_version == kRequiredLadaAddonVersion && r.protocol_version == kLadaProtocolVersion &&
           r.upstream_revision.size() == 40 && r.upstream_revision == pinned->upstream && r.revision_compatible &&
           r.model_revision.size() == 40 && r.model_revision == pinned->model && r.model_revision_compatible &&
           r.weights_ready;
}

// The report's own ready flag is not enough: both evidence objects must show their operation as
// true, and the backend must agree in each place it is named.
bool proves_ready(const SidecarProbeReport& r, const LadaDeployment& d, LadaBackendPreference requested) {
    if (!r.ready || !json_true_at(r.backend_evidence, "tensor_operation") ||
        !json_true_at(r.model_evidence, "model_path_operation"))
        return false;
    // The report has to echo the preference it was run for, so a result obtained for "cuda" cannot
    // answer a request for another preference.
    if (r.requested_backend != preference_word(requested)) return false;
    if (!r.active_backend || *r.active_backend != d.selected_backend) return false;
    // Auto accepts whichever backend the deployment selected. An explicit choice must also match
    // the active one, so requesting Xpu fails on a deployment that runs Cuda.
    if (requested != LadaBackendPreference::Auto && backend_word(*r.active_backend) != preference_word(requested))
        return false;
    // The json_true_at check above has already established that backend_evidence is an object; its
    // "active" entry must be a string naming the same backend as the typed field.
    auto active = r.backend_evidence.find("active");
    return active != r.backend_evidence.end() && active->is_string() &&
           active->get<std::string>() == backend_word(*r.active_backend);
}

}  // namespace

LadaReadiness evaluate_lada_probe(const ManagedCommandOutput& output, const LadaDeployment& deployment,
                                  LadaBackendPreference requested, const AcceleratorRoots& roots) {
    auto fail = [requested](LadaState state, std::string reason) {
        return new_lada_readiness(state, requested, std::move(reason));
    };
    auto report = parse_sidecar_probe_report(util::trim_unicode_white_space(output.stdout_text));
    if (!report) {
        // The exit code is optional, so the message simply drops that part when there is none.
        // Text on standard error is preferred as the detail, and the parse error is used only when
        // standard error is blank.
        const std::string code = output.exit_code ? fmt::format(" with exit code {}", *output.exit_code) : "";
        const std::string detail = util::trim_unicode_white_space(output.stderr_text).empty()
                                       ? fmt::format("invalid probe response: {}", report.error())
                                       : bounded_lada_text(output.stderr_text);
        return fail(LadaState::RuntimeFailure, fmt::format("LADA runtime probe failed{}: {}", code, detail));
    }
    const SidecarProbeReport& r = *report;
    // Only a report claiming ready is rejected for an unsuccessful exit. One that is not ready
    // continues, so its own errors can supply a more precise reason.
    if (r.ready && !output.success)
        return fail(LadaState::RuntimeFailure,
                    fmt::format("LADA runtime probe reported ready but exited with status {}",
                                output.exit_code ? std::to_string(*output.exit_code) : std::string("unknown")));
    if (!identity_holds(r))
        return fail(LadaState::RepairRequired,
                    "The installed LADA protocol, source, or model files failed verification; repair the add-on");
    if (proves_ready(r, deployment, requested)) {
        LadaReadiness ready;
        ready.status = LadaState::Ready;
        ready.configured_backend = requested;
        ready.active_backend = r.active_backend;
        if (auto evidence = serialize_sidecar_probe_report(r)) ready.probe_evidence = *evidence;
        return ready;
    }
    // From here on the report has the right identity but did not prove readiness. A backend error
    // outranks the issue list, which in turn outranks the model error and the general reason.
    if (r.backend_error) return fail(LadaState::RuntimeFailure, bounded_lada_text(*r.backend_error));
    if (std::find(r.issues.begin(), r.issues.end(), "accelerator_unavailable") != r.issues.end()) {
        auto problem = diagnose_accelerator_failure(requested, deployment.backend_compatibility, roots);
        return fail(problem.state, problem.reason);
    }
    // The issues choose the state, and the texts below only choose the wording. A report with no
    // text at all falls back to the inactive accelerator reason.
    const LadaState state = issues_require_repair(r.issues) ? LadaState::RepairRequired : LadaState::RuntimeFailure;
    if (r.model_error) return fail(state, bounded_lada_text(*r.model_error));
    if (r.reason) return fail(state, bounded_lada_text(*r.reason));
    return fail(state, std::string(inactive_accelerator_reason()));
}

}  // namespace mirrowdale::services::lada
