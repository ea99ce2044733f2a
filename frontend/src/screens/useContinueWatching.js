import { useEffect, useRef, useState } from 'react'
import { clearWatchHistory, fetchImage, getContinueWatching } from '../lib/api.js'
import { isSameImage } from '../lib/locators.js'
import { useLoaded } from '../lib/useLoaded.js'
import { WATCH_HISTORY_EVENT } from '../components/viewer/useWatchPosition.js'
import { afterFirstAnswer } from './firstPage.js'
import { watchHistoryLocator } from './galleryQuery.js'
import { useSettledCall } from './useLibraryEvents.js'

async function hydrate(item) {
  const locator = watchHistoryLocator(item)
  const detail = await fetchImage(locator)
  if (!isSameImage(detail, locator)) throw new Error('Hydrated image does not match watch history locator')
  const { playback_position, duration, progress, completed, last_watched } = item
  return { ...detail, playback_position, duration, progress, completed, last_watched }
}

const sameVideo = (item, change) =>
  Number(item.id) === Number(change.image_id) &&
  Number(item.directory_id) === Number(change.directory_id) &&
  String(item.library_id) === String(change.library_id)

// A stored position as the library's event stream tells it, applied to the row in place: the
// new list, or null when the row cannot tell without asking the server (a video not in it yet).
export function applyWatchChange(items, change) {
  if (change.image_id == null) return []
  const record = change.watch_history
  const gone = !record || record.completed || !(Number(record.playback_position) > 0)
  const at = items.findIndex((item) => sameVideo(item, change))
  if (at < 0) return gone ? items : null
  if (gone) return items.filter((_, i) => i !== at)
  const duration = Number(record.duration)
  const position = Number(record.playback_position)
  const progress = duration > 0 ? position / duration : 0
  const moved = { ...items[at], playback_position: position, duration, progress }
  return [moved, ...items.filter((_, i) => i !== at)]
}

// The partly watched videos with their image records, not ahead of the gallery's first page; a
// video whose record is gone is left out, and a failure shows no row.
async function loadContinueWatching() {
  try {
    await afterFirstAnswer()
    const answer = await getContinueWatching()
    const settled = await Promise.all(
      (answer?.items || []).map((item) =>
        hydrate(item).catch((error) => {
          if (error?.response?.status !== 404) console.error('Failed to hydrate Continue Watching item:', error)
          return null
        }),
      ),
    )
    return settled.filter(Boolean)
  } catch {
    return []
  }
}

// The Continue Watching row's videos (null until read), following every stored position, and
// taking one or all of them off the row. Failures are logged.
export function useContinueWatching() {
  const [version, setVersion] = useState(0)
  const [items, setItems] = useLoaded(loadContinueWatching, [version], { keep: true })
  const itemsRef = useRef(items)
  itemsRef.current = items
  // A burst of changes (a save here and its echo from the server) reloads once.
  const reload = useSettledCall(() => setVersion((v) => v + 1), 300)

  // A position stored by this viewer or by any other client shows here without a reload of the
  // page: the event stream's record is applied in place where it can be, else the row reloads.
  useEffect(() => {
    const onChange = (e) => {
      const change = e.detail
      const next = change && itemsRef.current ? applyWatchChange(itemsRef.current, change) : null
      if (next) setItems(next)
      else reload()
    }
    window.addEventListener(WATCH_HISTORY_EVENT, onChange)
    return () => window.removeEventListener(WATCH_HISTORY_EVENT, onChange)
  }, [reload])

  const dismiss = (item) =>
    clearWatchHistory(item)
      .then(() => setItems((list) => list.filter((i) => i !== item)))
      .catch((error) => console.error('Failed to dismiss:', error))
  const clearAll = () =>
    clearWatchHistory()
      .then(() => setItems([]))
      .catch((error) => console.error('Failed to clear all:', error))

  return { items, dismiss, clearAll }
}
