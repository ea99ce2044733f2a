#pragma once
// The record of wrong family-mode PINs and the lockout it imposes.
//
// Per client key: after the fifth wrong PIN every further one locks the key out for 15 s, doubling
// up to 900 s; only a correct PIN from the same key clears its count.  An attempt is reserved as
// a wrong one in the same critical section that checks the lockout, so PINs sent together cannot
// all be verified before the first is counted; the reservation is given back when the PIN turns
// out right, or when no verification took place.  Keys are addresses with IPv4-mapped IPv6
// folded to IPv4 and IPv6 cut to its /64, since one host holds a whole /64.
//
// Across all keys off the host machine a slower budget holds: once `kGlobalBudget` wrong PINs
// were counted within `kGlobalWindow`, a key that has wrong PINs of its own waits until the
// oldest leaves the window, so guesses spread over many addresses stay bounded.  A key with a
// clean record still gets its attempt, so that no one client, however fast it guesses, locks
// every other one out; one key alone cannot spend the budget within its own lockouts.

#include <chrono>
#include <cstdint>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/ip/address.hpp>

#include "util/time.hpp"

namespace mirrowdale::server {

struct PinClientKey {
    std::string key;
    bool host_machine = false;  // loopback: not bound by the global budget
};

PinClientKey pin_client_key(const boost::asio::ip::address& peer);

class PinAttempts {
public:
    static constexpr std::uint32_t kFreeFailures = 5;
    static constexpr std::size_t kGlobalBudget = 200;
    static constexpr std::chrono::hours kGlobalWindow{24};

    explicit PinAttempts(const util::Clock& clock = util::real_clock()) : clock_(&clock) {}

    // A reserved attempt; settle it exactly once.
    struct Reservation {
        std::string key;
        std::optional<util::SteadyTime> previous_lock;
        std::optional<std::list<util::SteadyTime>::iterator> global;
    };

    // Either the seconds to wait (whole seconds left plus one), or a reservation.
    struct Outcome {
        std::optional<std::int64_t> wait_seconds;
        std::optional<Reservation> reservation;
    };
    Outcome reserve(const PinClientKey& client);

    // The PIN was wrong: the reservation stands as a counted failure.
    void confirm_failure(Reservation&& reservation);
    // The PIN was right: the key's record is removed.
    void succeed(Reservation&& reservation);
    // Nothing was verified (no PIN stored, a broken hash, a failed hop): as if never tried.
    void release(Reservation&& reservation);

    // The lockout that the n-th counted failure imposes (none for the first five).
    static std::optional<std::chrono::seconds> lockout_after(std::uint32_t failures);

    std::uint32_t failures_of(const std::string& key) const;
    // Forgets every record, as a restart does.
    void reset();

private:
    struct State {
        std::uint32_t failures = 0;
        std::optional<util::SteadyTime> locked_until;
    };
    void forget_global(Reservation& reservation);

    const util::Clock* clock_;
    mutable std::mutex mutex_;
    std::map<std::string, State> states_;
    std::list<util::SteadyTime> global_;  // instants of counted failures off the host, oldest first
};

}  // namespace mirrowdale::server
