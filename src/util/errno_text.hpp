#pragma once
// The system's message for an error number, as error texts quote it.

#include <cerrno>
#include <cstring>
#include <string>

namespace mirrowdale::util {

// `err` defaults to the calling thread's errno as it stands at the call.
inline std::string errno_text(int err = errno) { return std::strerror(err); }

}  // namespace mirrowdale::util
