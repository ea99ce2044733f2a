import { useCallback, useEffect, useRef, useState } from 'react'
import { getPlaybackPosition, savePlaybackPosition } from '../../lib/api.js'

export const SAVE_INTERVAL_MS = 10000
export const MIN_SAVE_STEP_SECONDS = 5
export const RESUME_AFTER_SECONDS = 10
export const RESUME_OFFER_MS = 5000
// Sent on the window after a pause or leaving stored a position, so that lists of partly watched videos
// (Continue Watching) can reload.
export const WATCH_HISTORY_EVENT = 'mirrowdale-watch-history-changed'

// Whether a stored record deserves a "Resume from" offer.
export function resumeOffer(record) {
  const position = Number(record?.playback_position ?? record?.position)
  if (!Number.isFinite(position) || position <= RESUME_AFTER_SECONDS || record?.completed) return null
  return position
}

// Remembers how far a video got: every 10 seconds when it moved by 5 seconds or more, on every
// pause, and when the item changes or the viewer closes (whenever it moved at all, so that the
// stored position is where the user left); offers to resume a stored position.
// `target` is the item with its locator, or null for files outside the library.
export function useWatchPosition(target, readPosition) {
  const [offer, setOffer] = useState(null)
  const lastSaved = useRef(null)
  const read = useRef(readPosition)
  read.current = readPosition
  const targetRef = useRef(target)
  targetRef.current = target
  const id = target?.id ?? null
  const directoryId = target?.directory_id ?? null
  const libraryId = target?.library_id ?? null

  // `mode`: "timer" (moved by the step), "pause" (always), "leave" (moved at all).
  const save = useCallback((item, mode = 'timer') => {
    if (!item || item.id == null) return
    const { position, duration } = read.current()
    if (!(position > 0)) return
    if (mode !== 'pause') {
      if (!(duration > 0)) return
      const step = mode === 'leave' ? 0.05 : MIN_SAVE_STEP_SECONDS
      if (lastSaved.current !== null && Math.abs(position - lastSaved.current) < step) return
    }
    lastSaved.current = position
    savePlaybackPosition(item, position, Number.isFinite(duration) ? duration : 0)
      .then(() => mode !== 'timer' && window.dispatchEvent(new CustomEvent(WATCH_HISTORY_EVENT)))
      .catch(() => {})
  }, [])

  useEffect(() => {
    if (id == null) return undefined
    // The item this effect belongs to, also for the save when it goes.
    const item = targetRef.current
    lastSaved.current = null
    setOffer(null)
    let alive = true
    let hide = null
    getPlaybackPosition({ id, directory_id: directoryId, library_id: libraryId })
      .then((record) => {
        const position = alive ? resumeOffer(record) : null
        if (position === null) return
        setOffer(position)
        hide = setTimeout(() => setOffer(null), RESUME_OFFER_MS)
      })
      .catch(() => {})
    const timer = setInterval(() => save(item, 'timer'), SAVE_INTERVAL_MS)
    return () => {
      alive = false
      clearInterval(timer)
      clearTimeout(hide)
      save(item, 'leave')
    }
  }, [id, directoryId, libraryId, save])

  // A pause saves whenever the position is positive.
  const saveOnPause = useCallback(() => save(targetRef.current, 'pause'), [save])
  return { offer, dismissOffer: () => setOffer(null), saveOnPause }
}
