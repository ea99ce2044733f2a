#pragma once
// Text from outside (paths and names a client sent, file names read from disk) as it may appear
// inside a log line: one line, nothing that a terminal or a log reader would act on.  Control
// characters become C escapes ("\n", "\t", "\x1b"), a backslash is doubled, so no client can
// forge a second log line or colour the console; everything else, UTF-8 included, is kept.

#include <string>
#include <string_view>

namespace mirrowdale::util {

std::string escape_log_text(std::string_view text);

}  // namespace mirrowdale::util
