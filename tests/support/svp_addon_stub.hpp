#pragma once
// The SVP stand-in add-on (tests/data/svp/addon_stub.py): a loopback HTTP server that answers
// from `answers.json` in its folder and records every request in `requests.log` there.

#include <filesystem>

#include "support/addon_stub.hpp"

namespace mirrowdale::testing {

using SvpAddonStub = AddonStub;

// Starts the stand-in on the files of `dir` (write `answers.json` there first).
SvpAddonStub start_svp_addon_stub(const std::filesystem::path& dir);

}  // namespace mirrowdale::testing
