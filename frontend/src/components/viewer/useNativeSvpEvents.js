// The SVP Manager acts on the shell's side: it switches the interpolation filter on or off and
// pauses or resumes playback. A new filter only reaches the webview's media pipeline with a new
// video element, so on a filter change the viewer lets the element go, re-creates it a moment
// later (a quick run of changes re-creates it once) and carries on where it was. An element that
// fails while the filter is on marks the graph broken for this item: playback pauses and the
// bridge is told native SVP has ended, and no further reports ask for it until the item changes.
import { useCallback, useEffect, useRef, useState } from 'react'
import { getDesktopAPI } from '../../lib/desktop.js'

export const RECREATE_DELAY_MS = 150

// An event for another item (its `mediaKey` given and different) is not ours.
const forOtherItem = (payload, key) => payload?.mediaKey !== undefined && payload?.mediaKey !== null && payload.mediaKey !== key

// `active` is whether native SVP is active for `itemKey`. Answers the element's React key, its
// generation and `holdsReports(element)`, which tells the playback reports to stay quiet.
export function useNativeSvpEvents(videoRef, itemKey, active) {
  const [generation, setGeneration] = useState(0)
  const keyRef = useRef(itemKey)
  keyRef.current = itemKey
  // {time, paused, key, element, src, released}: where playback was when the Manager stepped in.
  const snapshot = useRef(null)
  const filterOn = useRef(false)
  const filterEvents = useRef(0)
  const timer = useRef(null)
  const broken = useRef(null)

  if (broken.current !== null && broken.current !== itemKey) broken.current = null
  // Reports stay quiet while the graph is broken, and from an element let go on purpose (it
  // would report itself paused at no size).
  const holdsReports = useCallback((video) => {
    if (broken.current !== null && broken.current === keyRef.current) return true
    const shot = snapshot.current
    return Boolean(shot?.released && shot.element === video)
  }, [])

  useEffect(() => {
    const api = getDesktopAPI()
    if (!active || !api) return undefined
    const key = itemKey
    let alive = true
    let unsubscribe = () => {}
    snapshot.current = null
    filterOn.current = false

    const take = (video) => {
      if (!snapshot.current) {
        snapshot.current = { time: Number(video.currentTime) || 0, paused: Boolean(video.paused), key, element: video, src: null, released: false }
      }
      return snapshot.current
    }
    const recreate = () => {
      timer.current = null
      const shot = snapshot.current
      if (!shot || keyRef.current !== key || videoRef.current !== shot.element) {
        snapshot.current = null
        return
      }
      setGeneration((n) => n + 1)
    }
    const onFilterChanged = (payload) => {
      const video = videoRef.current
      if (!alive || !payload || forOtherItem(payload, key) || !video) return
      filterOn.current = Boolean(payload.enabled)
      const shot = take(video)
      // The element is let go once; a second change while it is released keeps what was playing.
      if (!shot.released) shot.src = video.getAttribute('src')
      shot.released = true
      video.pause()
      video.removeAttribute('src')
      video.load()
      const mine = ++filterEvents.current
      clearTimeout(timer.current)
      timer.current = setTimeout(() => mine === filterEvents.current && recreate(), RECREATE_DELAY_MS)
    }
    const onPaused = (payload) => {
      const video = videoRef.current
      if (!alive || payload === null || payload === undefined || !video) return
      if (typeof payload === 'object' && forOtherItem(payload, key)) return
      const paused = typeof payload === 'boolean' ? payload : Boolean(payload.paused)
      const shot = snapshot.current
      if (paused) {
        // Kept so that a filter change that follows resumes where playback was; during a reload
        // the re-created element stays paused.
        if (shot?.released) shot.paused = true
        else take(video)
        video.pause()
      } else if (shot?.released) {
        shot.paused = false
      } else {
        // No reload came between: the pause's snapshot is done with.
        snapshot.current = null
        video.play().catch(() => {})
      }
    }

    api.subscribeToSvpManager({ onFilterChanged, onPaused }).then((off) => {
      if (alive) unsubscribe = off
      else off()
    })
    return () => {
      alive = false
      unsubscribe()
      clearTimeout(timer.current)
      timer.current = null
      // Native SVP ended for this item while its element was let go: bring the element back now.
      if (snapshot.current?.released && keyRef.current === key) setGeneration((n) => n + 1)
      else snapshot.current = null
    }
  }, [videoRef, itemKey, active])

  // The re-created element takes up the file again, at the snapshot's time and pause state. Also
  // when native SVP has ended meanwhile, so that the video is never left without its source.
  useEffect(() => {
    const shot = snapshot.current
    const video = videoRef.current
    if (!shot?.released || !video || video === shot.element) return undefined
    if (shot.key !== itemKey) {
      snapshot.current = null
      return undefined
    }
    const restore = () => {
      if (snapshot.current === shot) snapshot.current = null
      video.currentTime = shot.time
      if (shot.paused) video.pause()
      else video.play().catch(() => {})
    }
    video.addEventListener('loadedmetadata', restore, { once: true })
    if (shot.src) {
      video.src = shot.src
      video.load()
    }
    return () => video.removeEventListener('loadedmetadata', restore)
  }, [videoRef, itemKey, generation])

  // An element that fails while the filter is on (and not because it was let go on purpose).
  useEffect(() => {
    const api = getDesktopAPI()
    const video = videoRef.current
    if (!active || !api || !video) return undefined
    const onError = () => {
      if (!filterOn.current || snapshot.current?.released || broken.current === itemKey) return
      broken.current = itemKey
      video.pause()
      api.updateSvpManagerPlayback({ enabled: false }).catch(() => {})
    }
    video.addEventListener('error', onError)
    return () => video.removeEventListener('error', onError)
  }, [videoRef, itemKey, active, generation])

  return { videoKey: `${itemKey}#${generation}`, generation, holdsReports }
}
