import { Lock, LockOpen } from 'lucide-react'
import { useState } from 'react'
import { familyModeMessage } from '../lib/familyMode.js'
import { useFamilyLock } from './useFamilyLock.js'

// The family-mode padlock: locks at once, unlocks with the PIN, and follows lock changes made
// by other clients through the library event stream.
export function FamilyModeControl({ onStateChange, onLockChange }) {
  const { status, lock, unlock } = useFamilyLock({ onStateChange, onLockChange })
  const [formOpen, setFormOpen] = useState(false)
  const [pin, setPin] = useState('')
  const [busy, setBusy] = useState(false)
  // The server's own answer to the last unlock ("Invalid PIN", "Try again in …"), shown once here.
  const [refusal, setRefusal] = useState('')
  if (!status || !status.enabled) return null

  const closeForm = () => {
    setFormOpen(false)
    setPin('')
    setRefusal('')
  }

  if (!status.is_locked) {
    return (
      <div className="family-mode-control">
        <button
          type="button"
          className="family-lock-btn unlocked"
          title="Click to enable family mode"
          onClick={lock}
        >
          <LockOpen aria-hidden="true" size={16} /> Lock Family Mode
        </button>
      </div>
    )
  }

  const submit = async (e) => {
    e.preventDefault()
    if (!pin || busy) return
    setBusy(true)
    try {
      await unlock(pin)
      closeForm()
    } catch (error) {
      setRefusal(familyModeMessage(error))
    } finally {
      setBusy(false)
    }
  }

  return (
    <div className="family-mode-control">
      <button type="button" className="family-lock-btn locked" title="Family mode is active — click to unlock" onClick={() => setFormOpen(true)}>
        <Lock aria-hidden="true" size={14} /> Family Mode
      </button>
      {formOpen && (
        <form className="family-pin-form" onSubmit={submit} onKeyDown={(e) => e.key === 'Escape' && closeForm()}>
          <input
            type="password"
            className="pin-input"
            placeholder="PIN"
            maxLength={20}
            autoFocus
            value={pin}
            onChange={(e) => {
              setPin(e.target.value)
              setRefusal('')
            }}
          />
          <button type="submit" className="pin-unlock" disabled={busy || !pin}>
            {busy ? '...' : 'Unlock'}
          </button>
          <button type="button" className="pin-cancel" aria-label="Cancel" onClick={closeForm}>
            ×
          </button>
          {refusal && (
            <div className="family-pin-error" role="alert">
              {refusal}
            </div>
          )}
        </form>
      )}
    </div>
  )
}

export default FamilyModeControl
