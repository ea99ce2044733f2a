#pragma once
// The family-mode PIN check that every way past the lock goes through: unlocking, and, while
// locked, turning family mode off, replacing the PIN, turning the lock at start off, or marking a
// directory family-safe. Wrong PINs are counted by the state's `PinAttempts` under the client's
// key whichever of these routes they come through, so no route gives more guesses than another.

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "state/app_state.hpp"
#include "util/api_error.hpp"

namespace mirrowdale::state {

// Checks `pin` against the stored PIN hash for a client at `peer`. Errors, in their order:
// 429 "Too many incorrect PIN attempts. Try again in {} seconds.", 400 "No PIN has been
// configured for family mode", 500 "Invalid stored hash: {}" and the settings reader's errors
// (none of these counted), 403 "Invalid PIN" (counted). A match clears the client's record.
boost::asio::awaitable<util::ApiResult<void>> check_family_pin(const AppState& state,
                                                               const boost::asio::ip::address& peer, std::string pin);

// What a change past the lock asks of the client: nothing while family mode is unlocked or while
// no PIN is stored (there is nothing to check then), otherwise `check_family_pin` of the PIN it
// sent, and 403 "The current PIN is required while family mode is locked" (not counted) when it
// sent none.
boost::asio::awaitable<util::ApiResult<void>> require_pin_while_locked(const AppState& state,
                                                                       const boost::asio::ip::address& peer,
                                                                       std::optional<std::string> current_pin);

// The peer's address of a request's connection; the unspecified address when it carries none.
boost::asio::ip::address request_address(const std::optional<boost::asio::ip::tcp::endpoint>& peer);

}  // namespace mirrowdale::state
