/*
 * Reserves an attempt for the client, reads the stored hash from the `family_mode` settings,
 * verifies the PIN through `run_password_work` and then settles the reservation. Each return after
 * the reservation settles it exactly once: `release` when the PIN was not judged,
 * `confirm_failure` for a wrong one, `succeed` for a match. `require_pin_while_locked` decides
 * whether a PIN is needed at all and leaves the checking to `check_family_pin`, so its guesses
 * fall under the same count.
 */
#include "state/family_pin.hpp"

#include <fmt/format.h>

#include "server/auth/password.hpp"
#include "server/auth/password_gate.hpp"
#include "server/pin_attempts.hpp"
#include "state/settings_section.hpp"
#include "util/try.hpp"

namespace mirrowdale::state {

namespace {

using util::ApiError;
using util::ApiResult;

// The stored PIN hash when it is a string (an empty one included); nothing for any other value.
boost::asio::awaitable<ApiResult<std::optional<std::string>>> stored_pin_hash(const AppState& state) {
    CO_TRY(section, co_await read_section(state, "family_mode"));
    // A section that is not an object yields `end()`, so it is treated like one without the key.
    auto hash = section.is_object() ? section.find("pin_hash") : section.end();
    if (hash == section.end() || !hash->is_string()) co_return std::optional<std::string>{};
    co_return std::optional<std::string>(hash->get<std::string>());
}

}  // namespace

boost::asio::ip::address request_address(const std::optional<boost::asio::ip::tcp::endpoint>& peer) {
    return peer ? peer->address() : boost::asio::ip::address(boost::asio::ip::address_v4::any());
}

boost::asio::awaitable<ApiResult<void>> check_family_pin(const AppState& state, const boost::asio::ip::address& peer,
                                                         std::string pin) {
    auto& attempts = *state->pin_attempts;
    // Taken before the first `co_await`: counting only after the hash check would let parallel
    // guesses through before any of them was recorded.
    auto outcome = attempts.reserve(server::pin_client_key(peer));
    if (outcome.wait_seconds)
        co_return std::unexpected(ApiError::too_many_requests(
            fmt::format("Too many incorrect PIN attempts. Try again in {} seconds.", *outcome.wait_seconds)));
    auto reservation = std::move(*outcome.reservation);

    auto stored = co_await stored_pin_hash(state);
    if (!stored || !*stored) {
        attempts.release(std::move(reservation));
        if (!stored) co_return std::unexpected(std::move(stored.error()));
        co_return std::unexpected(ApiError::bad_request("No PIN has been configured for family mode"));
    }
    // The PIN and the hash are moved into the closure, so the work owns its data and refers to
    // nothing in this coroutine.
    auto work = [pin = std::move(pin), hash = std::move(**stored)]() {
        return server::verify_password_hash(pin, hash);
    };
    auto verified = co_await server::run_password_work(std::move(work));
    // Two layers of error surround the answer: the outer one from running the work, the inner one
    // from `verify_password_hash`. Neither says the PIN was wrong, so the attempt is given back.
    if (!verified || !*verified) {
        attempts.release(std::move(reservation));
        std::string reason = verified ? std::move(verified->error()) : std::move(verified.error());
        co_return std::unexpected(ApiError::internal(std::move(reason)));
    }
    if (!**verified) {
        attempts.confirm_failure(std::move(reservation));
        co_return std::unexpected(ApiError::forbidden("Invalid PIN"));
    }
    attempts.succeed(std::move(reservation));
    co_return ApiResult<void>{};
}

boost::asio::awaitable<ApiResult<void>> require_pin_while_locked(const AppState& state,
                                                                 const boost::asio::ip::address& peer,
                                                                 std::optional<std::string> current_pin) {
    if (!state->family_mode_locked.load()) co_return ApiResult<void>{};
    CO_TRY(stored, co_await stored_pin_hash(state));
    // An empty hash counts as no PIN here, whereas `check_family_pin` passes it on to the
    // verifier.
    if (!stored || stored->empty()) co_return ApiResult<void>{};
    if (!current_pin)
        co_return std::unexpected(ApiError::forbidden("The current PIN is required while family mode is locked"));
    co_return co_await check_family_pin(state, peer, std::move(*current_pin));
}

}  // namespace mirrowdale::state
