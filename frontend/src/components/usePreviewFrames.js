// A video tile's preview frames: asked for when the pointer first rests on a loaded tile, asked
// again while the server is still making them, and preloaded before they are shown. A new
// video starts over; an answer for the one before is dropped.
import { useCallback, useEffect, useRef, useState } from 'react'
import { fetchPreviewFrames, getMediaUrl } from '../lib/api.js'
import { createRequestGuard } from '../lib/requestQueue.js'
import { PREVIEW_RETRY_MS, shouldRetryPreview, videoLocatorKey } from './feed.js'

function preloadFrames(urls) {
  return Promise.all(
    urls.map(
      (url) =>
        new Promise((resolve) => {
          const img = new Image()
          img.onload = () => resolve(url)
          img.onerror = () => resolve(null)
          img.src = url
        }),
    ),
  ).then((list) => list.filter(Boolean))
}

// `frames`: the preloaded frame addresses (empty until they have come). `mayRequest` answers
// whether asking now could bring any: none is under way and the server has not said it has none.
export function usePreviewFrames(locator) {
  const [frames, setFrames] = useState([])
  const guard = useRef(null)
  const requesting = useRef(false)
  const settled = useRef(false)
  const attempts = useRef(0)
  const locKey = locator ? videoLocatorKey(locator) : null

  useEffect(() => {
    guard.current = createRequestGuard()
    requesting.current = false
    settled.current = false
    attempts.current = 0
    setFrames([])
    return () => guard.current?.cancel()
  }, [locKey])

  const requestFrames = useCallback(() => {
    const g = guard.current
    if (!g || !locator) return
    const token = g.begin()
    requesting.current = true
    fetchPreviewFrames(locator, token.signal)
      .then(async (answer) => {
        if (!g.isCurrent(token)) return
        const urls = (answer?.frames || []).map((f) => getMediaUrl(typeof f === 'string' ? f : f?.url))
        if (urls.length > 0) {
          const ok = await preloadFrames(urls)
          if (!g.isCurrent(token)) return
          requesting.current = false
          setFrames(ok)
          return
        }
        if (shouldRetryPreview(answer, attempts.current)) {
          attempts.current += 1
          g.schedule(requestFrames, PREVIEW_RETRY_MS)
          return
        }
        requesting.current = false
        if (answer?.generating !== true) settled.current = true
        attempts.current = 0
      })
      .catch((error) => {
        if (error?.name === 'AbortError' || error?.code === 'ERR_CANCELED') return
        requesting.current = false
      })
  }, [locator])

  const mayRequest = () => !requesting.current && !settled.current
  return { frames, mayRequest, requestFrames }
}
