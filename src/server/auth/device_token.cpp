/*
 * Builds the claims of a paired device and signs them with the JWT encoder, turning an encoding
 * failure into an internal API error.
 */
#include "server/auth/device_token.hpp"

#include <fmt/format.h>

#include "server/auth/jwt.hpp"

namespace mirrowdale::server {

util::ApiResult<std::string> issue_device_token(std::string_view device_id, std::string_view display_name,
                                                std::string_view signing_secret) {
    // The values are matched to `Claims` by position, so a field added or moved there requires a
    // change here.
    Claims claims{0,
                  std::string(display_name),
                  std::string(kDeviceAccessLevel),
                  true,
                  std::nullopt,
                  std::nullopt,
                  std::string(device_id)};
    auto token = encode_jwt(claims, signing_secret);
    if (!token) return std::unexpected(util::ApiError::internal(fmt::format("JWT error: {}", token.error())));
    return std::move(*token);
}

}  // namespace mirrowdale::server
