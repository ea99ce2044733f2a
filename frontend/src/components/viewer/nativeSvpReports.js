// On the Linux desktop the webview plays the file itself and the shell's SVP Manager bridge
// interpolates it. The bridge only knows what the page tells it: while native SVP is active the
// viewer reports the playing file, its size, frame rate, length and pause state on every play,
// pause and loadedmetadata, and reports the end when the item changes or native SVP stops.
import { useEffect, useRef } from 'react'
import { getFileDimensions } from '../../lib/api.js'
import { getDesktopAPI } from '../../lib/desktop.js'

const positive = (v) => typeof v === 'number' && Number.isFinite(v) && v > 0
const HAVE_METADATA = 1

// The rate the item's record names, or null.
export const itemFrameRate = (item) => [item?.video_fps, item?.frame_rate, item?.fps].find(positive) ?? null

export function nativeSvpReport(video, { key, path, fps }) {
  const duration = video.duration
  return {
    enabled: true, mediaKey: key, path, width: video.videoWidth || 0, height: video.videoHeight || 0, fps,
    duration: Number.isFinite(duration) ? duration : 0, paused: Boolean(video.paused),
  }
}

// The rate measured from two successive presented frames; `done` gets it once it is plausible.
function measureFrameRate(video, done) {
  if (typeof video.requestVideoFrameCallback !== 'function') return () => {}
  let last = null
  let handle = null
  const onFrame = (_now, metadata) => {
    const time = metadata?.mediaTime
    if (last !== null && positive(time - last)) {
      const fps = 1 / (time - last)
      if (fps > 1 && fps < 240) return done(fps)
    }
    last = time ?? null
    handle = video.requestVideoFrameCallback(onFrame)
  }
  handle = video.requestVideoFrameCallback(onFrame)
  return () => handle !== null && video.cancelVideoFrameCallback?.(handle)
}

async function lookUpFrameRate(item) {
  const known = itemFrameRate(item)
  if (known || item?.is_local_direct_file || !item?.file_path) return known
  try {
    const answer = await getFileDimensions(item.file_path)
    return positive(answer?.fps) ? answer.fps : null
  } catch {
    return null
  }
}

// `element` changes when the video element is re-created; `holdsReports(video)` may keep a report back.
export function useNativeSvpReports(videoRef, item, itemKey, active, { element = 0, holdsReports } = {}) {
  const itemRef = useRef(item)
  itemRef.current = item
  const holdRef = useRef(holdsReports)
  holdRef.current = holdsReports
  // A rate found stays valid until the item changes.
  const rate = useRef({ key: null, fps: null })

  useEffect(() => {
    const api = getDesktopAPI()
    const video = videoRef.current
    if (!active || !api || !video) return undefined
    const current = itemRef.current
    if (rate.current.key !== itemKey) rate.current = { key: itemKey, fps: null }
    let alive = true
    let stopMeasuring = () => {}
    const report = () => {
      const fps = rate.current.fps
      if (!alive || !fps || holdRef.current?.(video)) return
      api.updateSvpManagerPlayback(nativeSvpReport(video, { key: itemKey, path: current?.file_path, fps }))
        .catch((error) => console.error('[NativeSVP] playback report failed:', error))
    }
    const known = (fps) => {
      if (!alive || !fps || rate.current.key !== itemKey) return
      rate.current.fps = fps
      if (video.readyState >= HAVE_METADATA) report()
    }
    if (rate.current.fps) {
      known(rate.current.fps)
    } else {
      lookUpFrameRate(current).then((fps) => {
        if (fps) known(fps)
        else if (alive) stopMeasuring = measureFrameRate(video, known)
      })
    }
    const events = ['play', 'pause', 'loadedmetadata']
    for (const name of events) video.addEventListener(name, report)
    return () => {
      alive = false
      stopMeasuring()
      for (const name of events) video.removeEventListener(name, report)
    }
  }, [videoRef, itemKey, active, element])

  // The end, once per item and per spell of native SVP (not when only the element is re-created).
  useEffect(() => {
    const api = getDesktopAPI()
    if (!active || !api) return undefined
    return () => {
      api.updateSvpManagerPlayback({ enabled: false }).catch(() => {})
    }
  }, [itemKey, active])
}
