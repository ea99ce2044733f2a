// The rules the family-mode screens share with the server: which changes need the current PIN
// while the lock is on, what a new PIN must look like, and how a refusal reads.
import { serverDetail } from './apiClient.js'

// A new PIN: four digits or more, digits only (older PINs the server keeps still unlock).
export const MIN_PIN_DIGITS = 4
export const isAcceptablePin = (pin) => /^[0-9]{4,}$/.test(pin)

// While locked, turning family mode off, no lock at the next start and a new PIN take the lock
// away, and the server asks for the current PIN. With no PIN stored there is nothing to ask.
export function needsCurrentPin(status, change) {
  if (!status?.is_locked || !status?.has_pin) return false
  return change.enabled === false || change.auto_lock_on_start === false || 'pin' in change
}

// The server's own words for a refused request ("Invalid PIN", "No PIN has been configured for
// family mode", "Too many incorrect PIN attempts. Try again in 15 seconds."); without an answer
// from the server, the network's reason.
export function familyModeMessage(error) {
  if (!error?.response) return 'Could not reach the server'
  return serverDetail(error) || `The server answered ${error.response.status}`
}
