#pragma once
// Random (version 4) UUIDs for tokens and identifiers, from the operating system's secure random
// source, written "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx" in lower case.

#include <string>
#include <string_view>

namespace mirrowdale::util {

// Never returns a predictable value: if no secure random bytes can be had, the process stops.
std::string new_uuid_v4();

// True for the hyphenated 8-4-4-4-12 form of any version, in either case.
bool is_uuid(std::string_view text);

}  // namespace mirrowdale::util
