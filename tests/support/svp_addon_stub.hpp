#pragma once
// The SVP stand-in add-on (tests/data/svp/addon_stub.py): a loopback HTTP server that answers
// from `answers.json` in its folder and records every request in `requests.log` there.

#include <filesystem>
#include <string>

#include "util/subprocess.hpp"

namespace mirrowdale::testing {

struct SvpAddonStub {
    util::Child child;
    // The port it listens on; empty when it did not start.
    std::string port;
};

// Starts the stand-in on the files of `dir` (write `answers.json` there first).
SvpAddonStub start_svp_addon_stub(const std::filesystem::path& dir);

}  // namespace mirrowdale::testing
