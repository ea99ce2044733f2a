/*
 * Limits PIN guessing by counting an attempt as wrong before its PIN is checked. A caller derives
 * a key with pin_client_key, calls reserve, and ends a granted reservation with confirm_failure,
 * succeed or release. One mutex guards the per-key records and the shared list of instants, but it
 * is not held between those calls.
 */
#include "server/pin_attempts.hpp"
#include "util/ip_address.hpp"

#include <algorithm>

namespace mirrowdale::server {

namespace {

// The cast drops the fraction, so a second is added: 14.2 s left gives 15, and exactly 15 s gives
// 16.
std::int64_t wait_text_seconds(util::SteadyTime until, util::SteadyTime now) {
    return std::chrono::duration_cast<std::chrono::seconds>(until - now).count() + 1;
}

}  // namespace

PinClientKey pin_client_key(const boost::asio::ip::address& peer) {
    auto address = util::unmapped_address(peer);
    if (address.is_v4()) return {address.to_string(), address.is_loopback()};
    auto bytes = address.to_v6().to_bytes();
    // Read before the lower half is cleared, since ::1 would become ::, which is not loopback.
    const bool loopback = address.is_loopback();
    std::fill(bytes.begin() + 8, bytes.end(), 0);
    return {boost::asio::ip::address_v6(bytes).to_string() + "/64", loopback};
}

std::optional<std::chrono::seconds> PinAttempts::lockout_after(std::uint32_t failures) {
    if (failures <= kFreeFailures) return std::nullopt;
    // Failure 6 gives shift 0 and 15 s, failure 7 gives 30 s, failure 11 gives 480 s. From 12 on
    // the shift stays at 6, where 960 is cut to 900, so a large count cannot overflow it.
    const std::uint32_t shift = std::min<std::uint32_t>(failures - (kFreeFailures + 1), 6);
    return std::chrono::seconds(std::min<std::int64_t>(std::int64_t{15} << shift, 900));
}

PinAttempts::Outcome PinAttempts::reserve(const PinClientKey& client) {
    const auto now = clock_->steady_now();
    std::lock_guard lock(mutex_);
    State& state = states_[client.key];
    if (state.locked_until && *state.locked_until > now) {
        if (state.failures == 0) states_.erase(client.key);
        return {wait_text_seconds(*state.locked_until, now), std::nullopt};
    }
    if (!client.host_machine) {
        while (!global_.empty() && global_.front() + kGlobalWindow <= now) global_.pop_front();
        if (global_.size() >= kGlobalBudget && state.failures > 0)
            return {wait_text_seconds(global_.front() + kGlobalWindow, now), std::nullopt};
    }
    // Takes the lock as it stood before this attempt is counted, for release to put back.
    Reservation reservation{client.key, state.locked_until, std::nullopt};
    state.failures += 1;
    if (auto lockout = lockout_after(state.failures)) state.locked_until = now + *lockout;
    // A list iterator stays valid while other entries are added or erased, so the reservation can
    // later remove exactly its own instant.
    if (!client.host_machine) reservation.global = global_.insert(global_.end(), now);
    return {std::nullopt, std::move(reservation)};
}

// Empty because reserve has already counted the failure and set any lockout.
void PinAttempts::confirm_failure(Reservation&&) {}

// The caller must hold the mutex, as succeed and release do.
void PinAttempts::forget_global(Reservation& reservation) {
    if (reservation.global) global_.erase(*reservation.global);
    reservation.global.reset();
}

void PinAttempts::succeed(Reservation&& reservation) {
    std::lock_guard lock(mutex_);
    forget_global(reservation);
    states_.erase(reservation.key);
}

void PinAttempts::release(Reservation&& reservation) {
    std::lock_guard lock(mutex_);
    forget_global(reservation);
    auto it = states_.find(reservation.key);
    // Another attempt of the same key may have succeeded meanwhile and removed the record.
    if (it == states_.end()) return;
    if (it->second.failures > 0) it->second.failures -= 1;
    // A lockout earned meanwhile by another attempt of the same key stays.
    if (!lockout_after(it->second.failures)) it->second.locked_until = reservation.previous_lock;
    if (it->second.failures == 0 && !it->second.locked_until) states_.erase(it);
}

std::uint32_t PinAttempts::failures_of(const std::string& key) const {
    std::lock_guard lock(mutex_);
    auto it = states_.find(key);
    return it == states_.end() ? 0 : it->second.failures;
}

void PinAttempts::reset() {
    std::lock_guard lock(mutex_);
    states_.clear();
    global_.clear();
}

}  // namespace mirrowdale::server
