import { useCallback, useEffect, useRef, useState } from 'react'
import { playVideoTranscode, stopTranscodeStream } from '../../lib/api.js'
import { getMediaUrl } from '../../lib/apiClient.js'
import { attachHls, isHlsUrl, loadHls } from '../../lib/hls.js'
import { bufferedAhead, cutShortEnd, QUALITY_KEY, retryDelayMs, seekWithinStream, SVP_STREAM_RETRIES, svpTargetBuffered, timeRanges } from './playerRules.js'
import { errorDetail } from '../../lib/apiClient.js'

export { QUALITY_KEY, seekWithinStream }
// The key an earlier version kept the quality under; read once when the new one is unset.
const OLD_QUALITY_KEY = 'mirrowdale.videoQuality'
// Seconds an interpolated stream buffers ahead before it starts to play.
export const SVP_START_BUFFER_SECONDS = 8
// A stream that has loaded nothing after this long starts loading again.
export const SVP_WATCHDOG_MS = 60000
const SVP_MEDIA_RECOVERIES = 3
const MANIFEST_404_RETRIES = 15
// Seconds a playing file may show no progress while the element has data before the viewer
// takes it as undecodable and plays the transcode instead.
export const STALL_FALLBACK_SECONDS = 6
export const UNPLAYABLE_TEXT = 'This video cannot be played here'

// The server runs one transcode at a time. A stop sent as the viewer leaves an item must reach
// it before the next item's start, or it would stop that one: starts wait for the last stop.
let pendingStop = Promise.resolve()
export function stopTranscode() {
  pendingStop = stopTranscodeStream().catch(() => {})
  return pendingStop
}

// Seconds of the file the element must hold past its current time for a still clock to count as
// a player that stopped rather than one waiting for data.
export const STALL_DATA_AHEAD_SECONDS = 1
// Growth of the data held past a still clock, in seconds of the file, that counts as the file
// still arriving: less than this over the whole wait is nothing arriving.
export const STALL_ARRIVING_SECONDS = 0.05

// Whether the direct file has shown no progress for long enough to count as undecodable, one
// sample a second. Either the clock stood still through the wait while the element played (not
// paused, seeking or ended), and
//  - it held data past that time: a ready state of 3 or more, or a current frame with a second or
//    more of the file loaded past it; or
//  - its clock had run since the file was loaded or last sought (frames were shown), and no more
//    of the file arrived meanwhile. A media stack whose clock stops after a few frames may report
//    only the current frame and little loaded past it, whatever it holds. A clock that has not
//    yet run is a start still waiting for its first frames, and data that keeps arriving is the
//    network being slow: neither is a verdict on the file.
// Or the element has no metadata at all and has stopped loading (network idle or no source).
// A sample: { playing, ended, ready, network, seeking, time, ahead, ran }.
export function stalledTooLong(samples, seconds = STALL_FALLBACK_SECONDS) {
  if (samples.length <= seconds) return false
  const recent = samples.slice(-(seconds + 1))
  const first = recent[0]
  const last = recent[recent.length - 1]
  const still = recent.every((s) => s.playing && !s.seeking && s.time === first.time)
  const dataAhead = (s) => s.ready >= 3 || (s.ready === 2 && s.ahead >= STALL_DATA_AHEAD_SECONDS)
  const nothingArrived = (last.ahead || 0) - (first.ahead || 0) < STALL_ARRIVING_SECONDS
  const frozen = still && (recent.every(dataAhead) || (recent.every((s) => s.ran && s.ready >= 1) && nothingArrived))
  const gaveUp = recent.every((s) => !s.ended && s.ready === 0 && (s.network === 1 || s.network === 3))
  return frozen || gaveUp
}

// The words for a stall that `stalledTooLong` found: a clock that never ran, or one that stopped.
export const stallReason = (samples) =>
  samples.some((s) => s.ran) ? 'playback stopped after its first frames' : 'playback did not start'

export const readQuality = () => localStorage.getItem(QUALITY_KEY) || localStorage.getItem(OLD_QUALITY_KEY) || 'original'

// Where the viewer's video element gets its media: the file itself ("original"), or a live HLS
// transcode at a quality preset, which also stands in when the browser cannot decode the file.
// Every source change is numbered; an answer for an older change is dropped, so quick quality
// switches and seeks never install a stale stream.
export function useVideoSource(videoRef, item, { directSrc, enabled = true, onError }) {
  const [quality, setQualityState] = useState(readQuality)
  const [stream, setStream] = useState(null) // { url, offset, duration, key, play }
  const [buffered, setBuffered] = useState(0)
  const [sourceResolution, setSourceResolution] = useState(null)
  // Why neither the file nor its transcode can be shown, in words; null while playback can go on.
  const [failure, setFailure] = useState(null)
  // Why the converted stream plays in place of the file, in words; null while the file plays.
  const [fallbackReason, setFallbackReason] = useState(null)
  // A file cut short (a download broken off): { there, declared } in seconds, the end of what can
  // be played and the length its header claims; null while nothing says the file ends early.
  const [endsEarly, setEndsEarly] = useState(null)
  // The target of a seek outside the interpolated stream, while its restart runs.
  const [pendingSeek, setPendingSeek] = useState(null)
  const restarts = useRef({ running: false, queued: null })
  // A change of source is under way: from its start until the element has data of the new one.
  const streamTransitioningRef = useRef(false)
  const change = useRef(0)
  // A transcode of this viewer may be running on the server (started, not yet stopped).
  const transcodeOwned = useRef(false)
  const mounted = useRef(true)
  useEffect(() => {
    mounted.current = true
    return () => {
      mounted.current = false
    }
  }, [])
  const streamRef = useRef(null)
  streamRef.current = stream
  const fallbackTried = useRef(false)
  // The file gave up and its transcode is being started: until that gives a stream or fails, the
  // element's own stall (no data, the clock still) is that wait, not a verdict on the file.
  const fallbackStarting = useRef(false)
  const qualityRef = useRef(quality)
  qualityRef.current = quality
  const itemKey = item?.url || item?.file_path || String(item?.id ?? '')

  const absoluteTime = useCallback(() => {
    const video = videoRef.current
    if (!video) return 0
    return (Number(video.currentTime) || 0) + (streamRef.current?.offset || 0)
  }, [videoRef])

  // The play stopped at `there` seconds of the file (its end, or the end of a converted stream
  // that read all of it); short of the `declared` length that is a file cut short. Answers
  // whether it was.
  const noteEnd = useCallback((there, declared) => {
    const end = cutShortEnd(there, declared)
    if (end === null) return false
    setEndsEarly((old) => old ?? { there: end, declared })
    return true
  }, [])
  const endsEarlyRef = useRef(null)
  endsEarlyRef.current = endsEarly

  const totalDuration = useCallback(() => {
    const s = streamRef.current
    if (s?.duration > 0) return s.duration
    const d = Number(videoRef.current?.duration)
    return Number.isFinite(d) ? d : 0
  }, [videoRef])

  // Back to the file itself at a position.
  const playDirect = useCallback((position, play) => {
    change.current += 1
    fallbackStarting.current = false
    streamTransitioningRef.current = true
    setStream(null)
    setBuffered(0)
    const video = videoRef.current
    if (!video || !directSrc) return
    video.src = directSrc
    video.load()
    video.addEventListener('loadedmetadata', () => {
      if (position > 0) video.currentTime = position
      if (play) video.play().catch(() => {})
    }, { once: true })
  }, [videoRef, directSrc])

  // Another source (frame interpolation) takes the element: a change of its own, so that a
  // transcode answer still in flight is dropped. `installStream` plays a stream it started:
  // kind "svp" through HLS, kind "mse" already fed by its session; `onFail` replaces the
  // transcode's own failure handling and `restart` serves seeks outside the stream.
  const beginChange = useCallback(() => {
    change.current += 1
    streamTransitioningRef.current = true
    videoRef.current?.pause()
    return change.current
  }, [videoRef])
  const isCurrentChange = useCallback((token) => token === change.current, [])
  const installStream = useCallback((next) => {
    setBuffered(0)
    setStream((s) => ({ ...next, key: (s?.key || 0) + 1 }))
  }, [])

  const startTranscode = useCallback(async (position, preset, play, { fallback = false } = {}) => {
    const mine = ++change.current
    streamTransitioningRef.current = true
    const video = videoRef.current
    video?.pause()
    try {
      await pendingStop
      if (mine !== change.current) return
      transcodeOwned.current = true
      const answer = await playVideoTranscode(item.file_path, position, preset)
      if (!mounted.current) {
        // The viewer went while the start ran: nothing will play it.
        transcodeOwned.current = false
        stopTranscode()
        return
      }
      if (mine !== change.current) return
      if (!answer?.success || !answer.stream_url) throw new Error(answer?.error || 'Failed to transcode video')
      if (answer.source_resolution) setSourceResolution(answer.source_resolution)
      setBuffered(0)
      setStream((s) => ({ url: answer.stream_url, offset: position, duration: Number(answer.duration) || 0, key: (s?.key || 0) + 1, play, fallback }))
    } catch (error) {
      if (mine !== change.current) return
      streamTransitioningRef.current = false
      onError?.(errorDetail(error, 'Failed to change playback source'))
      if (fallback) {
        setFailure(`${UNPLAYABLE_TEXT}: ${errorDetail(error, 'the file could not be converted')}`)
        return
      }
      if (preset !== null && preset !== 'original') {
        setQualityState('original')
        playDirect(position, play)
      }
    }
  }, [item?.file_path, videoRef, onError, playDirect])

  const handleQualityChange = useCallback((next) => {
    const video = videoRef.current
    if (!video || !item) return
    const position = absoluteTime()
    const play = !video.paused && !video.ended
    localStorage.setItem(QUALITY_KEY, next)
    setQualityState(next)
    if (next === 'original') {
      transcodeOwned.current = false
      stopTranscode()
      playDirect(position, play)
      return
    }
    startTranscode(position, next, play)
  }, [videoRef, item, absoluteTime, playDirect, startTranscode])

  // Restarts of the interpolated stream run one at a time; while one runs only the newest target
  // waits, and it is dropped when it lies within a quarter second of the one that ran.
  const restartMerged = useCallback(async (target) => {
    const r = restarts.current
    if (r.running) {
      r.queued = target
      return
    }
    r.running = true
    try {
      await streamRef.current?.restart?.(target)
    } finally {
      r.running = false
      const queued = r.queued
      r.queued = null
      if (queued !== null && Math.abs(queued - target) > 0.25 && streamRef.current?.restart) restartMerged(queued)
    }
  }, [])

  // Seeks in absolute source time, restarting the transcode when the target lies outside it.
  const seekTo = useCallback((target) => {
    const video = videoRef.current
    if (!video) return
    const s = streamRef.current
    if (!s) {
      video.currentTime = Math.max(0, target)
      return
    }
    if (s.kind === 'mse' && s.restart) {
      s.restart(target)
      return
    }
    if (s.kind === 'svp' && s.restart) {
      if (svpTargetBuffered(target, s.offset, timeRanges(video.buffered), buffered)) {
        restarts.current.queued = null
        setPendingSeek(null)
        video.currentTime = Math.max(0, target - s.offset)
        return
      }
      setPendingSeek(target)
      restartMerged(target)
      return
    }
    if (seekWithinStream(target, s.offset, buffered)) {
      video.currentTime = Math.max(0, target - s.offset)
      return
    }
    startTranscode(target, qualityRef.current === 'original' ? null : qualityRef.current, !video.paused)
  }, [videoRef, buffered, startTranscode, restartMerged])

  // A new item starts from its own file, or from a transcode when a preset is chosen.
  useEffect(() => {
    fallbackTried.current = false
    fallbackStarting.current = false
    streamTransitioningRef.current = false
    restarts.current = { running: false, queued: null }
    setPendingSeek(null)
    setFailure(null)
    setFallbackReason(null)
    setEndsEarly(null)
    setSourceResolution(null)
    change.current += 1
    setStream(null)
    setBuffered(0)
    const video = videoRef.current
    if (!video || !directSrc) return undefined
    if (isHlsUrl(directSrc)) {
      // The item is itself a stream: it plays as it is, at no other quality.
      let detach = () => {}
      let alive = true
      attachHls(video, directSrc).then((d) => (alive ? (detach = d) : d())).catch((e) => onError?.(e.message))
      return () => {
        alive = false
        detach()
      }
    }
    if (!enabled || qualityRef.current === 'original') {
      video.src = directSrc
      return () => {
        video.removeAttribute('src')
        video.load()
      }
    }
    startTranscode(0, qualityRef.current, true)
    return () => {
      change.current += 1
    }
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [itemKey, enabled, directSrc])

  // Leaving an item (another item, or the viewer closing) ends its transcode on the server.
  useEffect(() => () => {
    if (!transcodeOwned.current) return
    transcodeOwned.current = false
    stopTranscode()
  }, [itemKey])

  // Playing the transcode or the interpolated stream through hls.js (or the element's own HLS
  // support). The interpolated stream is produced while it plays: it gets long buffers, retries
  // with growing pauses, a watchdog for a load that never started, and it starts to play only
  // once eight seconds lie ahead.
  useEffect(() => {
    const video = videoRef.current
    if (!video || !stream || stream.kind === 'mse') return undefined
    const svpKind = stream.kind === 'svp'
    let hls = null
    let alive = true
    let retries = 0
    let recoveries = 0
    let retryTimer = null
    let watchdog = null
    let fragmentSeen = false
    const url = getMediaUrl(stream.url)
    // The play wish: a pause by the user clears it, a play sets it.
    let wish = Boolean(stream.play)
    const onUserPause = () => {
      if (video.seeking) return
      wish = false
    }
    const onUserPlay = () => {
      wish = true
    }
    const play = () => wish && video.play().catch(() => {})
    const giveUp = (message) => {
      if (!alive) return
      if (stream.onFail) {
        stream.onFail(message)
      } else {
        onError?.(message)
        transcodeOwned.current = false
        stopTranscode()
        setQualityState('original')
        if (fallbackTried.current) {
          // The file itself could not be shown either: say so instead of a black frame.
          setStream(null)
          setFailure(`${UNPLAYABLE_TEXT}: ${message}`)
          return
        }
      }
      setPendingSeek(null)
      playDirect(stream.offset + (Number(video.currentTime) || 0), wish)
    }
    // Interpolated frames are ready: the seek that waited for them is done; play with enough ahead.
    const onSvpReady = () => {
      if (!alive) return
      setPendingSeek(null)
      // A stream whose rest is shorter than the start buffer plays once all of it is there.
      const rest = stream.duration > 0 ? stream.duration - stream.offset - video.currentTime : Infinity
      const needed = Math.min(SVP_START_BUFFER_SECONDS, Math.max(0, rest - 0.25))
      if (wish && video.paused && bufferedAhead(timeRanges(video.buffered), video.currentTime) >= needed) play()
    }
    video.removeAttribute('src')
    loadHls().then((Hls) => {
      if (!alive) return
      if (!Hls.isSupported()) {
        if (!video.canPlayType('application/vnd.apple.mpegurl')) return giveUp('HLS playback is not supported in this browser')
        video.src = url
        video.addEventListener('loadedmetadata', () => {
          setPendingSeek(null)
          play()
        }, { once: true })
        if (svpKind) video.addEventListener('error', () => giveUp('SVP stream playback failed'), { once: true })
        return undefined
      }
      if (svpKind) {
        hls = new Hls({
          enableWorker: true, autoStartLoad: true, lowLatencyMode: false, startPosition: 0,
          backBufferLength: 600, maxBufferLength: 120, maxMaxBufferLength: 600,
          manifestLoadingMaxRetry: 30, manifestLoadingRetryDelay: 500, manifestLoadingMaxRetryTimeout: 60000,
          levelLoadingMaxRetry: 10, levelLoadingRetryDelay: 500, fragLoadingMaxRetry: 10, fragLoadingRetryDelay: 500,
        })
        hls.on(Hls.Events.MEDIA_ATTACHED, () => {
          hls?.loadSource(url)
          hls?.startLoad(0)
        })
        hls.on(Hls.Events.MANIFEST_PARSED, () => hls?.startLoad(0))
        hls.on(Hls.Events.FRAG_LOADED, () => {
          fragmentSeen = true
        })
        hls.on(Hls.Events.FRAG_BUFFERED, () => {
          fragmentSeen = true
          onSvpReady()
        })
        video.addEventListener('canplay', onSvpReady)
        watchdog = setTimeout(() => {
          if (alive && hls && video.readyState < 3 && !fragmentSeen) hls.startLoad(0)
        }, SVP_WATCHDOG_MS)
      } else {
        hls = new Hls({ enableWorker: true, lowLatencyMode: false, startPosition: 0, backBufferLength: 30, maxBufferLength: 30, maxMaxBufferLength: 60 })
        hls.on(Hls.Events.MANIFEST_PARSED, () => {
          if (video.readyState >= 3) play()
          else video.addEventListener('canplay', play, { once: true })
        })
      }
      hls.on(Hls.Events.LEVEL_UPDATED, (_event, data) => {
        const total = Number(data?.details?.totalduration)
        if (Number.isFinite(total) && total > 0) setBuffered(total)
        // A finished conversion reads the file to the end of its data: when that comes well
        // before the length the file claims, the file was cut short and there is no more to show.
        if (!svpKind && data?.details && !data.details.live && total > 0) {
          const declared = Math.max(Number(stream.duration) || 0, Number(item?.duration) || 0)
          noteEnd(stream.offset + total, declared)
        }
      })
      hls.on(Hls.Events.ERROR, (_event, data) => {
        if (!data?.fatal) return
        if (svpKind) {
          const manifest = data.details === Hls.ErrorDetails.MANIFEST_LOAD_ERROR || data.details === Hls.ErrorDetails.MANIFEST_PARSING_ERROR
          if ((manifest || data.type === Hls.ErrorTypes.NETWORK_ERROR) && retries < SVP_STREAM_RETRIES) {
            retries += 1
            retryTimer = setTimeout(() => {
              if (!alive || !hls) return
              hls.loadSource(url)
              hls.startLoad(0)
            }, retryDelayMs(retries))
            return
          }
          const media = data.type === Hls.ErrorTypes.MEDIA_ERROR || data.details === Hls.ErrorDetails.BUFFER_APPEND_ERROR
          if (media && recoveries < SVP_MEDIA_RECOVERIES) {
            recoveries += 1
            try {
              hls.recoverMediaError()
            } catch {
              hls.startLoad(0)
            }
            play()
            return
          }
          hls.destroy()
          hls = null
          giveUp(retries >= SVP_STREAM_RETRIES ? 'SVP stream failed to start (timeout)' : `SVP stream error: ${data.details || 'playback failed'}`)
          return
        }
        if (data.details === Hls.ErrorDetails.MANIFEST_LOAD_ERROR && data.response?.code === 404 && retries < MANIFEST_404_RETRIES) {
          retries += 1
          retryTimer = setTimeout(() => hls?.loadSource(url), 1000)
          return
        }
        hls.destroy()
        hls = null
        giveUp(`Stream error: ${data.details || 'playback failed'}`)
      })
      if (!svpKind) hls.loadSource(url)
      hls.attachMedia(video)
      return undefined
    }).catch((error) => giveUp(error.message))
    video.addEventListener('pause', onUserPause)
    video.addEventListener('play', onUserPlay)
    return () => {
      alive = false
      clearTimeout(retryTimer)
      clearTimeout(watchdog)
      video.removeEventListener('pause', onUserPause)
      video.removeEventListener('play', onUserPlay)
      video.removeEventListener('canplay', onSvpReady)
      hls?.destroy()
    }
  }, [stream?.key, stream?.url]) // eslint-disable-line react-hooks/exhaustive-deps

  // The element has data of whatever source it now plays; a failure ends the change too.
  useEffect(() => {
    const video = videoRef.current
    if (!video) return undefined
    const settled = () => {
      streamTransitioningRef.current = false
    }
    video.addEventListener('loadeddata', settled)
    video.addEventListener('playing', settled)
    return () => {
      video.removeEventListener('loadeddata', settled)
      video.removeEventListener('playing', settled)
    }
  }, [videoRef, itemKey, stream?.key])
  useEffect(() => {
    if (failure) streamTransitioningRef.current = false
  }, [failure])

  // The file cannot be shown here (a format the browser or the window lacks): its transcode
  // plays instead, once per item; when that was tried already, the viewer says so.
  const fallBack = useCallback((reason) => {
    const video = videoRef.current
    if (!video || streamRef.current) return
    if (!enabled || fallbackTried.current || !item?.file_path) {
      setFailure(`${UNPLAYABLE_TEXT}: ${reason}`)
      return
    }
    fallbackTried.current = true
    fallbackStarting.current = true
    setFallbackReason(reason)
    startTranscode(Number(video.currentTime) || 0, null, true, { fallback: true })
  }, [videoRef, enabled, item?.file_path, startTranscode])

  // The browser opened the file but cannot show its video.
  const checkCodecFallback = useCallback(() => {
    const video = videoRef.current
    if (!video || streamRef.current || fallbackTried.current) return
    if (video.videoWidth !== 0 || video.videoHeight !== 0 || video.readyState < 2) return
    fallBack('the picture could not be decoded')
  }, [videoRef, fallBack])

  // The element gave up on the file (no decoder, unsupported container, broken data).
  const handleMediaError = useCallback(() => {
    const video = videoRef.current
    if (!video || streamRef.current || !video.error) return
    fallBack(video.error.code === 4 ? 'its format is not supported' : 'the file could not be decoded')
  }, [videoRef, fallBack])

  // A file that claims to play but whose clock does not move, or stops after its first frames,
  // falls back the same way.
  useEffect(() => {
    if (stream || failure) fallbackStarting.current = false
    if (stream || failure || !directSrc || isHlsUrl(directSrc)) return undefined
    const samples = []
    // Where the clock stood when the file was loaded (0) or last sought, and whether it has run
    // past that while playing: frames of the file were shown.
    const clock = { from: 0, ran: false }
    const element = videoRef.current
    const restart = (from) => () => {
      clock.from = typeof from === 'function' ? from() : from
      clock.ran = false
    }
    const listeners = [
      ['emptied', restart(0)], ['loadstart', restart(0)], ['seeking', restart(null)], ['seeked', restart(() => element.currentTime)],
    ]
    for (const [name, fn] of listeners) element?.addEventListener(name, fn)
    const timer = setInterval(() => {
      const video = videoRef.current
      if (fallbackStarting.current) {
        samples.length = 0
        return
      }
      if (!video || !video.currentSrc) return
      const playing = !video.paused && !video.ended
      if (playing && !video.seeking && clock.from !== null && video.currentTime > clock.from + 0.01) clock.ran = true
      samples.push({
        playing, ended: video.ended, ready: video.readyState, network: video.networkState, seeking: video.seeking,
        time: video.currentTime, ahead: bufferedAhead(timeRanges(video.buffered), video.currentTime), ran: clock.ran,
      })
      if (samples.length > STALL_FALLBACK_SECONDS + 1) samples.shift()
      if (stalledTooLong(samples)) {
        const reason = stallReason(samples)
        samples.length = 0
        fallBack(reason)
      }
    }, 1000)
    return () => {
      clearInterval(timer)
      for (const [name, fn] of listeners) element?.removeEventListener(name, fn)
    }
  }, [itemKey, directSrc, stream, failure, videoRef, fallBack])

  return {
    quality, stream, buffered, sourceResolution, failure, fallbackReason, endsEarly, endsEarlyRef, noteEnd, pendingSeek, streamTransitioningRef, absoluteTime, totalDuration, seekTo, handleQualityChange, checkCodecFallback,
    handleMediaError,
    playDirect, beginChange, isCurrentChange, installStream, setSourceResolution,
  }
}
