#pragma once
// Judges what a finished probe of the restoration runtime proved: `ready` only for a report that
// names the pinned release and models, echoes the requested backend, runs on the installed one
// and shows a real tensor and model operation; otherwise one failure reason by fixed precedence.

#include "services/lada/accelerators.hpp"
#include "services/lada/command_runner.hpp"
#include "services/lada/records.hpp"

namespace mirrowdale::services::lada {

LadaReadiness evaluate_lada_probe(const ManagedCommandOutput& output, const LadaDeployment& deployment,
                                  LadaBackendPreference requested, const AcceleratorRoots& roots = {});

}  // namespace mirrowdale::services::lada
