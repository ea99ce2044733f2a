import { useState } from 'react'
import { familyModeMessage, isAcceptablePin, MIN_PIN_DIGITS, needsCurrentPin } from '../../lib/familyMode.js'
import { useChange } from '../../lib/useChange.js'
import { useFamilyModeStatus } from './useSettingsData.js'

// Family mode's configuration: on or off, auto-lock at start, and the PIN. Locking and unlocking
// belong to the padlock in the sidebar. While the lock is on, a change that takes it away asks
// for the current PIN first; the server checks it and counts wrong ones as it counts unlocks.
export function FamilyModeSettings() {
  const { status, configure } = useFamilyModeStatus()
  const [pin, setPin] = useState('')
  // A change waiting for the current PIN, and the PIN typed for it.
  const [pending, setPending] = useState(null)
  const [currentPin, setCurrentPin] = useState('')
  // `refusal`: the server's own answer to the last refused change, shown once, here.
  const { busy: saving, error: refusal, clearError: clearRefusal, runChange } = useChange(familyModeMessage)

  if (!status) return null

  // `shownAtOnce`: the checkbox follows the click before the answer, and goes back on a refusal.
  const send = (change, shownAtOnce = false) =>
    runChange(async () => {
      await configure(change, shownAtOnce)
      if ('pin' in change) setPin('')
      setPending(null)
      setCurrentPin('')
    })

  const save = (change) => {
    if (needsCurrentPin(status, change)) {
      clearRefusal()
      setCurrentPin('')
      setPending(change)
      return
    }
    send(change, !('pin' in change))
  }

  const submitPin = (e) => {
    e.preventDefault()
    if (!isAcceptablePin(pin)) return
    save({ pin })
  }

  const submitCurrentPin = (e) => {
    e.preventDefault()
    if (!currentPin || !pending) return
    send({ ...pending, current_pin: currentPin })
  }

  const cancelPending = () => {
    setPending(null)
    setCurrentPin('')
    clearRefusal()
  }

  const hasPin = Boolean(status.has_pin)
  const locked = Boolean(status.is_locked)
  const pinShapeWrong = pin.length > 0 && !isAcceptablePin(pin)
  return (
    <section className="settings-section family-mode-settings">
      <h3>Family Mode</h3>
      <p className="settings-hint">Hide non-family-safe directories when locked. Auto-locks on app restart.</p>
      {locked && hasPin && (
        <p className="settings-hint family-locked-hint">
          Family mode is locked: turning it off or changing its PIN asks for the current PIN.
        </p>
      )}
      <label className="settings-check">
        <input
          type="checkbox"
          checked={Boolean(status.enabled)}
          disabled={saving || Boolean(pending)}
          onChange={(e) => save({ enabled: e.target.checked })}
        />
        Enable family mode
      </label>
      {status.enabled && (
        <>
          <label className="settings-check">
            <input
              type="checkbox"
              checked={status.auto_lock_on_start !== false}
              disabled={saving || Boolean(pending)}
              onChange={(e) => save({ auto_lock_on_start: e.target.checked })}
            />
            Auto-lock on app start
          </label>
          <form className="settings-pin-row" onSubmit={submitPin}>
            <label htmlFor="family-pin">{hasPin ? 'Change PIN' : 'Set PIN'}</label>
            <input
              id="family-pin"
              type="password"
              inputMode="numeric"
              autoComplete="new-password"
              placeholder={`${hasPin ? 'New PIN' : 'Set PIN'} (${MIN_PIN_DIGITS} or more digits)`}
              value={pin}
              disabled={Boolean(pending)}
              onChange={(e) => setPin(e.target.value)}
            />
            <button type="submit" disabled={saving || Boolean(pending) || !isAcceptablePin(pin)}>
              {hasPin ? 'Update' : 'Set'}
            </button>
            {pinShapeWrong && <div className="settings-warning">PIN must be at least 4 digits</div>}
          </form>
        </>
      )}
      {pending && (
        <form className="settings-pin-row family-current-pin" onSubmit={submitCurrentPin} aria-label="Current PIN">
          <label htmlFor="family-current-pin">Current PIN</label>
          <input
            id="family-current-pin"
            type="password"
            inputMode="numeric"
            autoComplete="current-password"
            autoFocus
            value={currentPin}
            onChange={(e) => {
              setCurrentPin(e.target.value)
              clearRefusal()
            }}
          />
          <button type="submit" disabled={saving || !currentPin}>
            Confirm
          </button>
          <button type="button" onClick={cancelPending}>
            Cancel
          </button>
        </form>
      )}
      {refusal && (
        <div className="settings-warning family-mode-refusal" role="alert">
          {refusal}
        </div>
      )}
    </section>
  )
}

export default FamilyModeSettings
