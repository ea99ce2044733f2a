import { useEffect, useState } from 'react'
import { configureFamilyMode, getFamilyModeStatus } from '../../lib/api.js'
import { toast } from '../../lib/toast.js'

const MIN_PIN = 4

// Family mode's configuration: on or off, auto-lock at start, and the PIN. Locking and unlocking
// belong to the padlock in the sidebar.
export function FamilyModeSettings() {
  const [status, setStatus] = useState(null)
  const [pin, setPin] = useState('')
  const [saving, setSaving] = useState(false)

  useEffect(() => {
    let alive = true
    getFamilyModeStatus()
      .then((answer) => alive && setStatus(answer))
      .catch((e) => console.error('Failed to load family mode status:', e))
    return () => {
      alive = false
    }
  }, [])

  if (!status) return null

  const save = async (change) => {
    setSaving(true)
    if (!('pin' in change)) setStatus((s) => ({ ...s, ...change }))
    try {
      const answer = await configureFamilyMode(change)
      setStatus((s) => ({ ...s, ...answer }))
      return true
    } catch (e) {
      console.error('Failed to save family mode config:', e)
      toast.error(`Failed to save: ${e?.response?.data?.detail || e?.message}`)
      getFamilyModeStatus().then(setStatus).catch(() => {})
      return false
    } finally {
      setSaving(false)
    }
  }

  const submitPin = async (e) => {
    e.preventDefault()
    if (pin.length < MIN_PIN) return
    if (await save({ pin })) setPin('')
  }

  const hasPin = Boolean(status.has_pin)
  return (
    <section className="settings-section family-mode-settings">
      <h3>Family Mode</h3>
      <p className="settings-hint">Hide non-family-safe directories when locked. Auto-locks on app restart.</p>
      <label className="settings-check">
        <input
          type="checkbox"
          checked={Boolean(status.enabled)}
          disabled={saving}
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
              disabled={saving}
              onChange={(e) => save({ auto_lock_on_start: e.target.checked })}
            />
            Auto-lock on app start
          </label>
          <form className="settings-pin-row" onSubmit={submitPin}>
            <label htmlFor="family-pin">{hasPin ? 'Change PIN' : 'Set PIN'}</label>
            <input
              id="family-pin"
              type="password"
              autoComplete="new-password"
              placeholder={hasPin ? 'New PIN (min 4 chars)' : 'Set PIN (min 4 chars)'}
              value={pin}
              onChange={(e) => setPin(e.target.value)}
            />
            <button type="submit" disabled={saving || pin.length < MIN_PIN}>{hasPin ? 'Update' : 'Set'}</button>
            {pin.length > 0 && pin.length < MIN_PIN && (
              <div className="settings-warning">PIN must be at least 4 characters</div>
            )}
          </form>
        </>
      )}
    </section>
  )
}

export default FamilyModeSettings
