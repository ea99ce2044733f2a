/*
 * Decides whether an installed runtime can be used: the deployment is checked first, then its own
 * executable is run with the probe command and the outcome is judged. A readiness record is
 * written before the probe and again after it, so the directory shows how far a run came.
 * Cancellation is the one outcome returned as an error; other failures come back as a readiness
 * whose state and reason describe them.
 */
#include "services/lada/verification.hpp"

#include <fmt/format.h>

#include "services/lada/command_runner.hpp"
#include "services/lada/probe_outcome.hpp"
#include "services/lada/progress.hpp"
#include "services/lada/readiness.hpp"
#include "services/lada/text.hpp"

namespace mirrowdale::services::lada {

namespace fs = std::filesystem;

std::expected<LadaReadiness, std::string> verify_lada_runtime(const fs::path& dir, const LadaDeployment& d,
                                                              LadaBackendPreference requested,
                                                              const VerifyOptions& options) {
    auto early = [&](LadaState state, std::string reason) {
        LadaReadiness readiness = new_lada_readiness(state, requested, std::move(reason));
        (void)write_lada_readiness_file(dir, readiness);  // best effort
        return readiness;
    };
    if (auto reason = check_lada_deployment_files(dir, d)) return early(LadaState::RepairRequired, *reason);
    // Auto accepts whichever backend is installed. A named preference must equal the installed
    // backend's word, since the probe below is passed the requested word, not the installed one.
    if (requested != LadaBackendPreference::Auto && preference_word(requested) != backend_word(d.selected_backend))
        return early(LadaState::RepairRequired,
                     "The selected accelerator does not match the installed LADA backend; update or repair the add-on");
    if (auto problem = check_lada_deployment_compatibility(d)) return early(problem->state, problem->reason);

    // Written before the probe starts, so an earlier verdict does not stand while a new one is
    // being worked out. If this write fails, the probe is not run.
    if (auto persisted = write_lada_readiness_file(dir, verifying_readiness(requested)); !persisted)
        return new_lada_readiness(LadaState::RuntimeFailure, requested, persisted.error());

    ManagedCommand command;
    command.program = d.executable;
    command.args = {"probe", "--config", lossy_utf8(d.probe_config.string()), "--backend",
                    std::string(preference_word(requested))};
    command.working_dir = dir;
    command.limit = options.limit;
    command.max_output_bytes = 65536;
    command.cancel = options.cancel;
    auto ran = run_managed_command(command);
    LadaReadiness result;
    if (ran) {
        result = evaluate_lada_probe(*ran, d, requested, options.roots);
    } else {
        switch (ran.error().kind) {
            case ManagedCommandError::Kind::Cancelled:
                // Leaves before the final write: the record made ahead of the probe is the last
                // one this call writes.
                return std::unexpected(std::string(kCancelledMessage));
            case ManagedCommandError::Kind::TimedOut:
                result = new_lada_readiness(
                    LadaState::RuntimeFailure, requested,
                    fmt::format("LADA runtime probe timed out after {} seconds", limit_seconds_text(options.limit)));
                break;
            default:
                result =
                    new_lada_readiness(LadaState::RuntimeFailure, requested, bounded_lada_text(ran.error().display()));
        }
    }
    // A verdict counts only once it is saved: even a good probe is returned as a runtime failure
    // when the write fails.
    if (auto persisted = write_lada_readiness_file(dir, result); !persisted)
        return new_lada_readiness(LadaState::RuntimeFailure, requested, persisted.error());
    return result;
}

}  // namespace mirrowdale::services::lada
