import { useEffect, useState } from 'react'
import { clearWatchHistory, fetchImage, getContinueWatching, getMediaUrl } from '../lib/api.js'
import { formatPlaybackTime } from '../lib/format.js'
import { imageKey, isSameImage } from '../lib/locators.js'
import { afterFirstAnswer } from './firstPage.js'
import { watchHistoryLocator } from './galleryQuery.js'
import { WATCH_HISTORY_EVENT } from '../components/viewer/useWatchPosition.js'

async function hydrate(item) {
  const locator = watchHistoryLocator(item)
  const detail = await fetchImage(locator)
  if (!isSameImage(detail, locator)) throw new Error('Hydrated image does not match watch history locator')
  const { playback_position, duration, progress, completed, last_watched } = item
  return { ...detail, playback_position, duration, progress, completed, last_watched }
}

// The row of partly watched videos above the gallery grid.
export function ContinueWatchingPanel({ onOpen }) {
  const [items, setItems] = useState(null)
  const [version, setVersion] = useState(0)

  // A position stored by the viewer shows here without a reload.
  useEffect(() => {
    const reload = () => setVersion((v) => v + 1)
    window.addEventListener(WATCH_HISTORY_EVENT, reload)
    return () => window.removeEventListener(WATCH_HISTORY_EVENT, reload)
  }, [])

  useEffect(() => {
    let alive = true
    // Not ahead of the gallery's first page.
    afterFirstAnswer()
      .then(() => getContinueWatching())
      .then(async (answer) => {
        const settled = await Promise.all(
          (answer?.items || []).map((item) =>
            hydrate(item).catch((error) => {
              if (error?.response?.status !== 404) console.error('Failed to hydrate Continue Watching item:', error)
              return null
            }),
          ),
        )
        if (alive) setItems(settled.filter(Boolean))
      })
      .catch(() => alive && setItems([]))
    return () => {
      alive = false
    }
  }, [version])

  if (!items || items.length === 0) return null

  const dismiss = (item) =>
    clearWatchHistory(item)
      .then(() => setItems((list) => list.filter((i) => i !== item)))
      .catch((error) => console.error('Failed to dismiss:', error))
  const clearAll = () =>
    clearWatchHistory()
      .then(() => setItems([]))
      .catch((error) => console.error('Failed to clear all:', error))

  return (
    <section className="continue-watching">
      <div className="continue-watching-header">
        <h3>Continue Watching ({items.length})</h3>
        <button type="button" className="continue-watching-clear" onClick={clearAll}>Clear All</button>
      </div>
      <div className="continue-watching-row">
        {items.map((item) => (
          <div className="continue-watching-card" key={imageKey(item)} onClick={() => onOpen?.(item)}>
            <img src={getMediaUrl(item.thumbnail_url)} alt="" loading="lazy" />
            <div className="continue-watching-progress">
              <div style={{ width: `${(Number(item.progress) || 0) * 100}%` }} />
            </div>
            <span className="continue-watching-time">
              {formatPlaybackTime(item.playback_position)} / {formatPlaybackTime(item.duration)}
            </span>
            <button
              type="button"
              className="continue-watching-dismiss"
              title="Dismiss"
              onClick={(e) => {
                e.stopPropagation()
                dismiss(item)
              }}
            >
              ×
            </button>
            <span className="continue-watching-name">{item.original_filename || item.filename}</span>
          </div>
        ))}
      </div>
    </section>
  )
}

export default ContinueWatchingPanel
