import { useEffect, useRef, useState } from 'react'
import { getFamilyModeStatus, lockFamilyMode, subscribeToLibraryEvents, unlockFamilyMode } from '../lib/api.js'
import { afterFirstScreen } from '../screens/firstPage.js'

// Family mode's status for the padlock: null until read, read once the gallery's first screen is
// shown, and following lock changes made by other clients through the library event stream.
// `onLockChange` hears every lock state (the first one read too), `onStateChange` every change.
// `lock` logs a refusal; `unlock` fails as the server refused.
export function useFamilyLock({ onStateChange, onLockChange }) {
  const [status, setStatus] = useState(null)
  const callbacks = useRef({ onStateChange, onLockChange })
  callbacks.current = { onStateChange, onLockChange }

  useEffect(() => {
    let alive = true
    // The gallery's first screen goes first.
    afterFirstScreen()
      .then(() => (alive ? getFamilyModeStatus() : null))
      .then((answer) => {
        if (!alive) return
        setStatus(answer)
        callbacks.current.onLockChange?.(Boolean(answer?.is_locked))
      })
      .catch(() => {})
    const off = subscribeToLibraryEvents((event) => {
      if (event?.type !== 'family_mode') return
      const locked = Boolean(event.data?.is_locked ?? event.is_locked)
      setStatus((s) => ({ ...(s || {}), is_locked: locked }))
      callbacks.current.onLockChange?.(locked)
      callbacks.current.onStateChange?.()
    })
    return () => {
      alive = false
      off()
    }
  }, [])

  const setLocked = (locked) => {
    setStatus((s) => ({ ...(s || {}), is_locked: locked }))
    callbacks.current.onLockChange?.(locked)
    callbacks.current.onStateChange?.()
  }

  const lock = () => lockFamilyMode().then(() => setLocked(true)).catch((e) => console.error('Failed to lock:', e))
  const unlock = async (pin) => {
    await unlockFamilyMode(pin)
    setLocked(false)
  }
  return { status, lock, unlock }
}
