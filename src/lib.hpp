#pragma once

namespace mirrowdale {

// Starts the application and returns the process exit code.
int run(int argc, char** argv);

}  // namespace mirrowdale
