/*
 * Runs a script under the system Python, handing it two file paths in one folder, and takes the
 * first line of its output as the port.
 */
#include "support/addon_stub.hpp"

#include <unistd.h>

namespace mirrowdale::testing {

AddonStub start_addon_stub(const std::filesystem::path& script, const std::filesystem::path& dir) {
    util::SpawnOptions options;
    options.argv = {"/usr/bin/python3", script.string(), (dir / "answers.json").string(),
                    (dir / "requests.log").string()};
    options.stdout_mode = util::Output::Pipe;
    AddonStub stub{util::spawn(options).value(), {}};
    int fd = stub.child.take_stdout();
    // Reading ends at the newline or when the output closes, so a script that exits without
    // printing leaves the port empty.
    char c = 0;
    while (::read(fd, &c, 1) == 1 && c != '\n') stub.port.push_back(c);
    ::close(fd);
    return stub;
}

AddonStub start_task_addon_stub(const std::filesystem::path& dir) {
    return start_addon_stub(MIRROWDALE_TEST_DATA_DIR "/task_queue/addon_stub.py", dir);
}

}  // namespace mirrowdale::testing
