#pragma once
// The bearer token of a paired device: user id 0, the device's name as its username, access level
// "local_network", the write flag, no expiry and the device id.  It lives as long as the device's
// row in `paired_devices` exists unrevoked under that id; the token itself is never stored.

#include <string>
#include <string_view>

#include "util/api_error.hpp"

namespace mirrowdale::server {

inline constexpr std::string_view kDeviceAccessLevel = "local_network";

// The signed token, or internal "JWT error: {}".
util::ApiResult<std::string> issue_device_token(std::string_view device_id, std::string_view display_name,
                                                std::string_view signing_secret);

}  // namespace mirrowdale::server
