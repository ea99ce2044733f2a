import { useCallback, useEffect, useRef, useState } from 'react'
import { playVideoTranscode, stopTranscodeStream } from '../../lib/api.js'
import { getMediaUrl } from '../../lib/apiClient.js'
import { attachHls, isHlsUrl, loadHls } from '../../lib/hls.js'

export const QUALITY_KEY = 'mirrowdale.videoQuality'
const MANIFEST_404_RETRIES = 15

export const readQuality = () => localStorage.getItem(QUALITY_KEY) || 'original'
const errorText = (error, fallback) => error?.response?.data?.detail || error?.message || fallback

// Whether a seek target can be reached inside the transcode that is playing, or needs a restart.
export function seekWithinStream(target, offset, buffered) {
  return target >= offset - 1 && target <= offset + Math.max(0, buffered) + 2
}

// Where the viewer's video element gets its media: the file itself ("original"), or a live HLS
// transcode at a quality preset, which also stands in when the browser cannot decode the file.
// Every source change is numbered; an answer for an older change is dropped, so quick quality
// switches and seeks never install a stale stream.
export function useVideoSource(videoRef, item, { directSrc, enabled = true, onError }) {
  const [quality, setQualityState] = useState(readQuality)
  const [stream, setStream] = useState(null) // { url, offset, duration, key, play }
  const [buffered, setBuffered] = useState(0)
  const [sourceResolution, setSourceResolution] = useState(null)
  const change = useRef(0)
  const streamRef = useRef(null)
  streamRef.current = stream
  const fallbackTried = useRef(false)
  const qualityRef = useRef(quality)
  qualityRef.current = quality
  const itemKey = item?.url || item?.file_path || String(item?.id ?? '')

  const absoluteTime = useCallback(() => {
    const video = videoRef.current
    if (!video) return 0
    return (Number(video.currentTime) || 0) + (streamRef.current?.offset || 0)
  }, [videoRef])

  const totalDuration = useCallback(() => {
    const s = streamRef.current
    if (s?.duration > 0) return s.duration
    const d = Number(videoRef.current?.duration)
    return Number.isFinite(d) ? d : 0
  }, [videoRef])

  // Back to the file itself at a position.
  const playDirect = useCallback((position, play) => {
    change.current += 1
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
    videoRef.current?.pause()
    return change.current
  }, [videoRef])
  const isCurrentChange = useCallback((token) => token === change.current, [])
  const installStream = useCallback((next) => {
    setBuffered(0)
    setStream((s) => ({ ...next, key: (s?.key || 0) + 1 }))
  }, [])

  const startTranscode = useCallback(async (position, preset, play) => {
    const mine = ++change.current
    const video = videoRef.current
    video?.pause()
    try {
      const answer = await playVideoTranscode(item.file_path, position, preset)
      if (mine !== change.current) return
      if (!answer?.success || !answer.stream_url) throw new Error(answer?.error || 'Failed to transcode video')
      if (answer.source_resolution) setSourceResolution(answer.source_resolution)
      setBuffered(0)
      setStream((s) => ({ url: answer.stream_url, offset: position, duration: Number(answer.duration) || 0, key: (s?.key || 0) + 1, play }))
    } catch (error) {
      if (mine !== change.current) return
      onError?.(errorText(error, 'Failed to change playback source'))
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
      stopTranscodeStream().catch(() => {})
      playDirect(position, play)
      return
    }
    startTranscode(position, next, play)
  }, [videoRef, item, absoluteTime, playDirect, startTranscode])

  // Seeks in absolute source time, restarting the transcode when the target lies outside it.
  const seekTo = useCallback((target) => {
    const video = videoRef.current
    if (!video) return
    const s = streamRef.current
    if (!s) {
      video.currentTime = Math.max(0, target)
      return
    }
    if (s.restart && (s.kind === 'mse' || !seekWithinStream(target, s.offset, buffered))) {
      s.restart(target)
      return
    }
    if (seekWithinStream(target, s.offset, buffered)) {
      video.currentTime = Math.max(0, target - s.offset)
      return
    }
    startTranscode(target, qualityRef.current === 'original' ? null : qualityRef.current, !video.paused)
  }, [videoRef, buffered, startTranscode])

  // A new item starts from its own file, or from a transcode when a preset is chosen.
  useEffect(() => {
    fallbackTried.current = false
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

  // Playing the transcode through hls.js (or the element's own HLS support).
  useEffect(() => {
    const video = videoRef.current
    if (!video || !stream || stream.kind === 'mse') return undefined
    let hls = null
    let alive = true
    let retries = 0
    let retryTimer = null
    const url = getMediaUrl(stream.url)
    const play = () => stream.play && video.play().catch(() => {})
    const giveUp = (message) => {
      if (!alive) return
      if (stream.onFail) {
        stream.onFail(message)
      } else {
        onError?.(message)
        stopTranscodeStream().catch(() => {})
        setQualityState('original')
      }
      playDirect(stream.offset + (Number(video.currentTime) || 0), stream.play)
    }
    video.removeAttribute('src')
    loadHls().then((Hls) => {
      if (!alive) return
      if (!Hls.isSupported()) {
        if (!video.canPlayType('application/vnd.apple.mpegurl')) return giveUp('HLS playback is not supported in this browser')
        video.src = url
        video.addEventListener('loadedmetadata', play, { once: true })
        return undefined
      }
      hls = new Hls({ enableWorker: true, lowLatencyMode: false, startPosition: 0, backBufferLength: 30, maxBufferLength: 30, maxMaxBufferLength: 60 })
      hls.on(Hls.Events.MANIFEST_PARSED, () => {
        if (video.readyState >= 3) play()
        else video.addEventListener('canplay', play, { once: true })
      })
      hls.on(Hls.Events.LEVEL_UPDATED, (_event, data) => {
        const total = Number(data?.details?.totalduration)
        if (Number.isFinite(total) && total > 0) setBuffered(total)
      })
      hls.on(Hls.Events.ERROR, (_event, data) => {
        if (!data?.fatal) return
        if (data.details === Hls.ErrorDetails.MANIFEST_LOAD_ERROR && data.response?.code === 404 && retries < MANIFEST_404_RETRIES) {
          retries += 1
          retryTimer = setTimeout(() => hls?.loadSource(url), 1000)
          return
        }
        hls.destroy()
        hls = null
        giveUp(`Stream error: ${data.details || 'playback failed'}`)
      })
      hls.loadSource(url)
      hls.attachMedia(video)
      return undefined
    }).catch((error) => giveUp(error.message))
    return () => {
      alive = false
      clearTimeout(retryTimer)
      hls?.destroy()
    }
  }, [stream?.key, stream?.url]) // eslint-disable-line react-hooks/exhaustive-deps

  // The browser opened the file but cannot show its video: transcode it instead, once per item.
  const checkCodecFallback = useCallback(() => {
    const video = videoRef.current
    if (!video || !enabled || streamRef.current || fallbackTried.current) return
    if (video.videoWidth !== 0 || video.videoHeight !== 0 || video.readyState < 2) return
    fallbackTried.current = true
    startTranscode(Number(video.currentTime) || 0, null, !video.paused)
  }, [videoRef, enabled, startTranscode])

  return {
    quality, stream, buffered, sourceResolution, absoluteTime, totalDuration, seekTo, handleQualityChange, checkCodecFallback,
    playDirect, beginChange, isCurrentChange, installStream, setSourceResolution,
  }
}
