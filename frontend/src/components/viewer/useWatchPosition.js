import { useCallback, useEffect, useRef, useState } from 'react'
import { getPlaybackPosition, savePlaybackPosition } from '../../lib/api.js'

export const SAVE_INTERVAL_MS = 10000
export const MIN_SAVE_STEP_SECONDS = 5
export const RESUME_AFTER_SECONDS = 10
// Sent on the window after a pause or leaving stored a position, so that lists of partly watched videos
// (Continue Watching) can reload.
export const WATCH_HISTORY_EVENT = 'mirrowdale-watch-history-changed'

// Whether a stored record deserves a "Resume from" offer.
export function resumeOffer(record) {
  const position = Number(record?.playback_position ?? record?.position)
  if (!Number.isFinite(position) || position <= RESUME_AFTER_SECONDS || record?.completed) return null
  return position
}

// The place a save may not go back from: the stored position (the end of a finished video), or
// none when nothing worth keeping is stored.
export function keptPlace(record) {
  const position = Number(record?.playback_position ?? record?.position)
  if (!Number.isFinite(position) || position <= 0) return null
  const duration = Number(record?.duration)
  return record?.completed && duration > position ? duration : position
}

// Whether a save of `position` may replace what is stored. A place the user has not chosen to
// leave (`kept`) is replaced only by a play that got past it.
export const mayOverwrite = (kept, position) => kept === null || position > kept

// Remembers how far a video got: every 10 seconds when it moved by 5 seconds or more, on every
// pause, at its end (a finished video counts as watched), and when the item changes or the
// viewer closes (whenever it moved at all, so that the stored position is where the user left);
// offers to resume a stored position until the user answers or the play passes it.
// Until then, and after the end, no save takes the stored place back: a video that plays by
// itself from 0 (opened and left, the curation game, the restart after the end) keeps the
// user's place. A seek of the user's own (`userChose`) lets saves follow the play again.
// `target` is the item with its locator, or null for files outside the library.
export function useWatchPosition(target, readPosition) {
  const [offer, setOffer] = useState(null)
  const lastSaved = useRef(null)
  // The stored place that saves may not go back from; undefined while the record is being read.
  const kept = useRef(undefined)
  // The user moved the play of this item before its record came back.
  const chose = useRef(false)
  const read = useRef(readPosition)
  read.current = readPosition
  const targetRef = useRef(target)
  targetRef.current = target
  const id = target?.id ?? null
  const directoryId = target?.directory_id ?? null
  const libraryId = target?.library_id ?? null

  // `mode`: "timer" (moved by the step), "pause" (always), "leave" (moved at all), "end".
  const save = useCallback((item, mode = 'timer') => {
    if (!item || item.id == null || kept.current === undefined) return
    const { position, duration } = read.current()
    if (!(position > 0)) return
    if (mode !== 'pause') {
      if (!(duration > 0)) return
      const step = mode === 'timer' ? MIN_SAVE_STEP_SECONDS : 0.05
      if (lastSaved.current !== null && Math.abs(position - lastSaved.current) < step) return
    }
    if (!mayOverwrite(kept.current, position)) return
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
    kept.current = undefined
    chose.current = false
    setOffer(null)
    let alive = true
    getPlaybackPosition({ id, directory_id: directoryId, library_id: libraryId })
      .then((record) => {
        if (!alive) return
        kept.current = chose.current ? null : keptPlace(record)
        if (!chose.current) setOffer(resumeOffer(record))
      })
      .catch(() => {
        if (alive) kept.current = null
      })
    const timer = setInterval(() => save(item, 'timer'), SAVE_INTERVAL_MS)
    return () => {
      alive = false
      clearInterval(timer)
      save(item, 'leave')
    }
  }, [id, directoryId, libraryId, save])

  // A pause saves whenever the position is positive (and the stored place allows it).
  const saveOnPause = useCallback(() => save(targetRef.current, 'pause'), [save])
  // The play went past the stored place: from here on it is the place to keep, and the offer
  // has nothing left to offer.
  const onProgress = useCallback((position) => {
    if (kept.current === undefined || kept.current === null || !(position > kept.current)) return
    kept.current = null
    setOffer(null)
  }, [])
  // The video reached its end: stored as watched to the end, which the restart from 0 that
  // follows does not undo.
  const saveOnEnd = useCallback(() => {
    if (kept.current === undefined) return
    kept.current = null
    save(targetRef.current, 'end')
    const { position } = read.current()
    kept.current = position > 0 ? position : null
  }, [save])
  // The user moved the play themselves (a seek, "Resume", "Start Over"): saves follow it.
  const userChose = useCallback(() => {
    chose.current = true
    if (kept.current !== undefined) kept.current = null
    setOffer(null)
  }, [])
  return { offer, dismissOffer: userChose, saveOnPause, saveOnEnd, onProgress, userChose }
}
