// Smaller hooks of the video player: loudness-matched output volume, timeline preview frames,
// the countdown to the next item, and the stage reports of directly opened files.
import { useCallback, useEffect, useRef, useState } from 'react'
import { getAudioGain, getVideoPlaybackConfig } from '../../lib/api.js'
import { fetchPreviewFrames, getMediaUrl } from '../../lib/apiClient.js'
import { getDesktopAPI } from '../../lib/desktop.js'
import { useLoaded } from '../../lib/useLoaded.js'
import { directFileStage, mayAutoAdvance, pointerFraction, previewFrameIndex } from './playerRules.js'

// Output volume = the user's volume times a gain that brings loud files down to the library's
// level (never up, never by more than 12 dB).
export function useAudioNormalization(videoRef) {
  const state = useRef({ gain: 1, volume: 1, muted: false, request: 0 })
  const apply = useCallback(() => {
    const video = videoRef.current
    if (!video) return
    const s = state.current
    video.volume = s.muted ? 0 : Math.min(1, Math.max(0, s.volume * s.gain))
    video.muted = s.muted || s.volume === 0
  }, [videoRef])
  const applyNormalization = useCallback(async (filePath) => {
    const s = state.current
    const request = ++s.request
    s.gain = 1
    apply()
    if (!filePath) return
    try {
      const answer = await getAudioGain(filePath)
      if (request !== s.request) return
      const db = Number(answer?.gain_db)
      s.gain = Number.isFinite(db) && db < -0.5 ? 10 ** (Math.max(db, -12) / 20) : 1
      apply()
    } catch (error) {
      console.warn('[Audio] Loudness could not be measured:', error?.message || error)
    }
  }, [apply])
  const resetGain = useCallback(() => {
    state.current.request += 1
    state.current.gain = 1
    apply()
  }, [apply])
  const setOutputVolume = useCallback((volume) => {
    const s = state.current
    s.volume = Math.min(1, Math.max(0, Number(volume) || 0))
    if (s.volume > 0) s.muted = false
    apply()
    return true
  }, [apply])
  const setOutputMuted = useCallback((muted, volume = 1) => {
    const s = state.current
    s.muted = Boolean(muted)
    s.volume = Math.min(1, Math.max(0, Number(volume) || 0))
    apply()
    return true
  }, [apply])
  return { applyNormalization, resetGain, setOutputVolume, setOutputMuted, reapply: apply }
}

const PREVIEW_RETRY_MS = 3000
const PREVIEW_RETRIES = 10

function videoLocatorOf(item) {
  if (!item || item.id == null || item.directory_id == null || item.library_id == null || !item.file_hash) return null
  return { imageId: item.id, directoryId: item.directory_id, libraryId: item.library_id, fileHash: item.file_hash }
}

// Frames along the timeline, loaded once per item (and again on hover while there are none).
export function useTimelinePreview(item, duration) {
  const [frames, setFrames] = useState([])
  const [hover, setHover] = useState(null) // { time, x, fraction }
  const load = useRef(null)
  const itemKey = item?.url || item?.file_path || String(item?.id ?? '')
  const locator = videoLocatorOf(item)
  const locatorRef = useRef(locator)
  locatorRef.current = locator

  const start = useCallback(() => {
    const target = locatorRef.current
    if (!target || load.current) return
    const controller = new AbortController()
    let timer = null
    let tries = 0
    const entry = { controller, cancel: () => clearTimeout(timer) }
    load.current = entry
    const attempt = async () => {
      try {
        const answer = await fetchPreviewFrames(target, controller.signal)
        if (controller.signal.aborted || load.current !== entry) return
        const list = Array.isArray(answer?.frames) ? answer.frames : []
        if (list.length > 0) {
          const urls = list.map((f) => getMediaUrl(typeof f === 'string' ? f : f?.url))
          urls.forEach((url) => {
            const img = new Image()
            img.src = url
          })
          setFrames(urls)
          load.current = null
          return
        }
        if (answer?.generating && tries < PREVIEW_RETRIES) {
          tries += 1
          timer = setTimeout(attempt, PREVIEW_RETRY_MS)
          return
        }
        load.current = null
      } catch (error) {
        if (!controller.signal.aborted) console.warn('[Preview] Timeline frames failed:', error?.message || error)
        if (load.current === entry) load.current = null
      }
    }
    attempt()
  }, [])

  useEffect(() => {
    setFrames([])
    setHover(null)
    start()
    return () => {
      load.current?.controller.abort()
      load.current?.cancel()
      load.current = null
    }
  }, [itemKey, start])

  const handleTimelineHover = useCallback((e) => {
    const rect = e.currentTarget.getBoundingClientRect()
    const fraction = pointerFraction(e.clientX, rect)
    if (frames.length === 0) start()
    setHover({ time: fraction * (duration || 0), x: e.clientX - rect.left, fraction })
  }, [frames.length, duration, start])
  const handleTimelineHoverEnd = useCallback(() => setHover(null), [])
  const getCurrentFrame = useCallback(() => {
    if (!hover) return null
    const i = previewFrameIndex(hover.fraction, frames.length)
    return i < 0 ? null : frames[i]
  }, [hover, frames])

  return {
    hoverTime: hover?.time ?? null, hoverX: hover?.x ?? 0, hasPreviewFrames: frames.length > 0,
    handleTimelineHover, handleTimelineHoverEnd, getCurrentFrame,
  }
}

const AUTO_ADVANCE_OFF = { auto_advance_enabled: false, auto_advance_delay: 5 }

// When a video ends: the countdown to the next item, or (with the feature off) a restart from 0;
// neither for a file that `stopsAtEnd` says ended early.
export function useAutoAdvance(videoRef, { onNav, currentIndex, totalImages, isVideoFile, streamTransitioningRef, getCurrentAbsoluteTime, durationRef, isStreaming = false, isBuffering = false, pendingSeek = null, bufferedEnd = 0, element = 0, stopsAtEnd = null }) {
  const [config] = useLoaded(
    () =>
      getVideoPlaybackConfig().then((answer) =>
        answer
          ? { auto_advance_enabled: Boolean(answer.auto_advance_enabled), auto_advance_delay: Number(answer.auto_advance_delay) > 0 ? Number(answer.auto_advance_delay) : 5 }
          : AUTO_ADVANCE_OFF,
      ),
    [],
    { initial: AUTO_ADVANCE_OFF },
  )
  const [countdown, setCountdown] = useState(null)
  const live = useRef({})
  live.current = { onNav, currentIndex, totalImages, isVideoFile, isStreaming, isBuffering, pendingSeek, bufferedEnd, config, getCurrentAbsoluteTime, stopsAtEnd }

  const cancelCountdown = useCallback(() => setCountdown(null), [])
  const advanceNow = useCallback(() => {
    setCountdown(null)
    live.current.onNav?.(1)
  }, [])

  useEffect(() => setCountdown(null), [currentIndex])
  useEffect(() => {
    if (isBuffering || pendingSeek !== null) setCountdown(null)
  }, [isBuffering, pendingSeek])

  // One tick a second while the page is visible; at 1 the next item opens.
  useEffect(() => {
    if (countdown === null) return undefined
    const timer = setInterval(() => {
      if (document.hidden) return
      if (streamTransitioningRef?.current) {
        setCountdown(null)
        return
      }
      setCountdown((n) => {
        if (n === null) return null
        if (n <= 1) {
          setTimeout(() => live.current.onNav?.(1), 0)
          return null
        }
        return n - 1
      })
    }, 1000)
    return () => clearInterval(timer)
  }, [countdown === null, streamTransitioningRef]) // eslint-disable-line react-hooks/exhaustive-deps

  useEffect(() => {
    const video = videoRef.current
    if (!video) return undefined
    const onEnded = () => {
      const s = live.current
      // A file that ends early has been played once, all of it there is: it stays at its end.
      if (s.stopsAtEnd?.()) return
      const enabled = s.config.auto_advance_enabled && s.isVideoFile
      if (!enabled) {
        // The element never loops by itself: an ended video starts again.
        video.currentTime = 0
        video.play().catch(() => {})
        return
      }
      const known = Number(durationRef?.current) > 0 ? Number(durationRef.current) : Number(video.duration)
      const ok = mayAutoAdvance({
        hasNext: s.currentIndex < s.totalImages - 1,
        transitioning: Boolean(streamTransitioningRef?.current),
        buffering: s.isBuffering,
        pendingSeek: s.pendingSeek,
        streaming: s.isStreaming,
        duration: Number.isFinite(known) ? known : 0,
        position: s.getCurrentAbsoluteTime ? s.getCurrentAbsoluteTime() : video.currentTime,
        bufferedEnd: s.bufferedEnd,
        readyState: video.readyState,
      })
      if (ok) setCountdown(Math.max(1, Math.round(s.config.auto_advance_delay)))
    }
    const onInterrupt = () => live.current.isStreaming && setCountdown(null)
    video.addEventListener('ended', onEnded)
    video.addEventListener('waiting', onInterrupt)
    video.addEventListener('stalled', onInterrupt)
    video.addEventListener('seeking', onInterrupt)
    return () => {
      video.removeEventListener('ended', onEnded)
      video.removeEventListener('waiting', onInterrupt)
      video.removeEventListener('stalled', onInterrupt)
      video.removeEventListener('seeking', onInterrupt)
    }
  }, [videoRef, durationRef, streamTransitioningRef, currentIndex, element])

  return { countdown, config, cancelCountdown, advanceNow }
}

const STAGE_EVENTS = ['loadstart', 'loadeddata', 'play', 'playing', 'pause', 'loadedmetadata', 'canplay', 'waiting', 'stalled', 'seeking', 'seeked', 'emptied', 'abort', 'ended', 'error']

// Every media event of a directly opened local file goes to the shell's log, with the first
// move past 0 and every jump back from a later time.
export function useDirectFileStages(videoRef, active, itemKey, element = 0) {
  useEffect(() => {
    const video = videoRef.current
    const api = getDesktopAPI()
    if (!active || !video || !api?.reportDirectFileStage) return undefined
    const report = (stage) => Promise.resolve(api.reportDirectFileStage(stage)).catch(() => {})
    let advanced = false
    let last = 0
    const handlers = STAGE_EVENTS.map((name) => [name, () => report(directFileStage(name, video))])
    const onTime = () => {
      const t = Number(video.currentTime) || 0
      if (!advanced && t > 0) {
        advanced = true
        report('time-advanced')
      }
      if (last > 1 && t < last - 1) report(`time-reset-from-${last.toFixed(3)}`)
      last = t
    }
    handlers.forEach(([name, fn]) => video.addEventListener(name, fn))
    video.addEventListener('timeupdate', onTime)
    return () => {
      handlers.forEach(([name, fn]) => video.removeEventListener(name, fn))
      video.removeEventListener('timeupdate', onTime)
    }
  }, [videoRef, active, itemKey, element])
}

