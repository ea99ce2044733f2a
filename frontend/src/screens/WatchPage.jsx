import { useEffect, useRef, useState } from 'react'
import { useParams } from 'react-router'
import { getShareHlsUrl } from '../lib/apiClient.js'
import { isVideoFile } from '../components/viewer/viewerRules.js'
import { formatPlaybackTime } from '../lib/format.js'
import { loadHls } from '../lib/hls.js'
import { useShareSession } from './useShareSession.js'
import './watch.css'

const SEEK_THRESHOLD_S = 2

const MEDIA_TYPES = { mp4: 'video/mp4', m4v: 'video/mp4', mov: 'video/mp4', webm: 'video/webm', ogv: 'video/ogg', mkv: 'video/x-matroska' }
const mediaTypeOf = (name) => MEDIA_TYPES[String(name).split('.').pop().toLowerCase()] || 'application/octet-stream'

const getShareMediaUrl = (token) => getShareHlsUrl(token).replace(/playlist\.m3u8$/, 'media')
const SEEK_GUARD_MS = 500

// What one share event asks of the watcher: {playing, position, speed}, from the server's
// "connected" and "playback_sync" frames or the older "sync" form; null for anything else.
export function syncOfEvent(event) {
  if (!event || typeof event !== 'object') return null
  if (event.type === 'connected' || event.type === 'playback_sync') {
    const d = event.data || {}
    return { playing: Boolean(d.is_playing), position: Number(d.current_time) || 0, speed: undefined }
  }
  if (event.type === 'sync') {
    const d = event.data && typeof event.data === 'object' ? event.data : event
    return { playing: d.playing, position: d.position, speed: d.speed }
  }
  return null
}

// Applies a sync to the element; answers whether it seeked (the caller then guards for a moment).
export function applySync(video, sync) {
  let seeked = false
  if (sync.speed !== undefined && sync.speed !== null && video.playbackRate !== sync.speed) video.playbackRate = sync.speed
  if (typeof sync.position === 'number' && Math.abs(video.currentTime - sync.position) > SEEK_THRESHOLD_S) {
    video.currentTime = sync.position
    seeked = true
  }
  if (sync.playing === true && video.paused) video.play()?.catch?.(() => {})
  else if (sync.playing === false && !video.paused) video.pause()
  return seeked
}

// The page a share link opens: the shared picture, or the shared video following the host.
export function WatchPage() {
  const { token } = useParams()
  const [hostGone, setHostGone] = useState(false)
  const [hostPosition, setHostPosition] = useState(null)
  const videoRef = useRef(null)
  const guard = useRef(false)
  const lastSync = useRef(null)

  // The host's events, followed once the session is read.
  const onEvent = (event) => {
    if (event?.type === 'disconnected') {
      setHostGone(true)
      return
    }
    const sync = syncOfEvent(event)
    if (!sync) return
    lastSync.current = sync
    setHostPosition(sync.position)
    const video = videoRef.current
    if (!video || guard.current) return
    // A sync that arrives while a seek settles is kept, and the latest one is applied once it
    // has settled: a host that seeks twice in quick succession is followed to the second place.
    const settle = (applied) => {
      guard.current = true
      setTimeout(() => {
        guard.current = false
        const latest = lastSync.current
        if (latest !== applied && videoRef.current && applySync(videoRef.current, latest)) settle(latest)
      }, SEEK_GUARD_MS)
    }
    if (applySync(video, sync)) settle(sync)
  }

  const { info, error } = useShareSession(token, onEvent)

  const image = info?.image
  const name = image?.original_filename || image?.filename || ''
  const isVideo = Boolean(image) && isVideoFile(name)

  useEffect(() => {
    const video = videoRef.current
    if (!isVideo || !video) return undefined
    const url = getShareHlsUrl(token)
    let hls = null
    let cancelled = false
    // The playlist's one entry is the file as stored; where the HLS player cannot read that file
    // the element plays it directly, seeking with range requests just the same.
    const playDirectly = () => {
      hls?.destroy()
      hls = null
      video.src = getShareMediaUrl(token)
    }
    // A file the element plays itself needs no HLS player: hls.js reads segmented streams, and
    // this playlist's one entry is a whole progressive file.
    if (video.canPlayType(mediaTypeOf(name))) {
      playDirectly()
      return () => video.removeAttribute('src')
    }
    loadHls().then((Hls) => {
      if (cancelled) return
      if (Hls.isSupported()) {
        hls = new Hls({ enableWorker: true, lowLatencyMode: true })
        hls.on(Hls.Events.ERROR, (_e, data) => {
          if (!data.fatal) return
          console.warn('[Watch] HLS fatal error:', data.details)
          if (data.type === Hls.ErrorTypes.NETWORK_ERROR) hls.startLoad()
          else playDirectly()
        })
        hls.loadSource(url)
        hls.attachMedia(video)
      } else if (video.canPlayType('application/vnd.apple.mpegurl')) {
        video.src = url
      } else {
        playDirectly()
      }
    }).catch(playDirectly)
    return () => {
      cancelled = true
      hls?.destroy()
    }
  }, [isVideo, name, token])

  // A video that becomes ready after the first sync catches up with it. It does not start by
  // itself: it plays when the host plays, so a paused host is never run ahead of.
  const onLoaded = () => {
    const video = videoRef.current
    if (video && lastSync.current) applySync(video, lastSync.current)
  }

  if (error) {
    return (
      <div className="app watch-page watch-unavailable">
        <h1>Session Unavailable</h1>
        <p>{error}</p>
      </div>
    )
  }
  if (!info) return <div className="app watch-page"><p className="watch-connecting">Connecting...</p></div>
  return (
    <div className="app watch-page">
      <header className="watch-header">
        <span className="watch-title">{name}</span>
        <span className={`watch-badge${hostGone ? ' gone' : ''}`}>{hostGone ? 'Host disconnected' : 'Synced'}</span>
        {isVideo && hostPosition !== null && <span className="watch-host-position">Host at {formatPlaybackTime(hostPosition)}</span>}
      </header>
      {!image && <p className="watch-missing">This shared item is no longer available.</p>}
      {isVideo && <video ref={videoRef} className="watch-video" controls playsInline onLoadedMetadata={onLoaded} onCanPlay={onLoaded} />}
      {image && !isVideo && <img className="watch-image" src={getShareMediaUrl(token)} alt={name} />}
    </div>
  )
}

export default WatchPage
