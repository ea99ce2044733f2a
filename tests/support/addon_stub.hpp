#pragma once
// Stand-in add-ons started by tests and benchmarks: a loopback HTTP server script that answers
// from `answers.json` in its folder and records every request in `requests.log` there.

#include <filesystem>
#include <string>

#include "util/subprocess.hpp"

namespace mirrowdale::testing {

struct AddonStub {
    util::Child child;
    // The port it listens on; empty when it did not start.
    std::string port;
};

// Starts `script` under the system Python on the files of `dir` (write `answers.json` there
// first).  The script prints its port on its first line once it listens.
AddonStub start_addon_stub(const std::filesystem::path& script, const std::filesystem::path& dir);

// The task queue's stand-in (tests/data/task_queue/addon_stub.py): answers POSTs such as
// "/predict" and "/detect" from the table.
AddonStub start_task_addon_stub(const std::filesystem::path& dir);

}  // namespace mirrowdale::testing
