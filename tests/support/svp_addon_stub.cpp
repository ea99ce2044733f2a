#include "support/svp_addon_stub.hpp"

#include <unistd.h>

namespace mirrowdale::testing {

SvpAddonStub start_svp_addon_stub(const std::filesystem::path& dir) {
    util::SpawnOptions options;
    options.argv = {"/usr/bin/python3", MIRROWDALE_TEST_DATA_DIR "/svp/addon_stub.py", (dir / "answers.json").string(),
                    (dir / "requests.log").string()};
    options.stdout_mode = util::Output::Pipe;
    SvpAddonStub stub{util::spawn(options).value(), {}};
    // The stand-in prints its port on its first line once it listens.
    int fd = stub.child.take_stdout();
    char c = 0;
    while (::read(fd, &c, 1) == 1 && c != '\n') stub.port.push_back(c);
    ::close(fd);
    return stub;
}

}  // namespace mirrowdale::testing
