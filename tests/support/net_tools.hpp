#pragma once
// What the tests that make network namespaces share: running `ip`, working inside a namespace,
// and one request-and-answer over a connected socket.

#include <expected>
#include <functional>
#include <string>
#include <vector>

namespace mirrowdale::testing {

// Whether a test that needs a network namespace of its own must have one: CI runs as root and
// can make them, so there a namespace that cannot be made fails the test instead of skipping it.
bool namespaces_required();

// Runs `ip` with the arguments; the error names the command and what it said.
std::expected<void, std::string> run_ip(const std::vector<std::string>& args);

// Runs `fn` on a thread that joined the named network namespace, and waits for it.  setns changes
// only the calling thread's namespace; what the thread opens stays in the namespace when it is
// gone.  Nothing runs when the namespace cannot be joined.
void run_in_namespace(const std::string& name, const std::function<void()>& fn);

// Sends `bytes` on the connected socket, reads until the other side closes or `wait_ms` passes,
// and closes it.
std::string exchange_on_socket(int fd, const std::string& bytes, int wait_ms);

}  // namespace mirrowdale::testing
