import { useCallback, useEffect, useRef, useState } from 'react'
import { formatPlaybackTime } from '../../lib/format.js'
import { getMediaUrl } from '../../lib/apiClient.js'
import { isLinuxDesktopApp } from '../../lib/runtime.js'
import PlaybackStatsOverlay from './PlaybackStatsOverlay.jsx'
import QualitySelector, { playedSize } from './QualitySelector.jsx'
import { SvpMenuLayer, SvpOverlay } from './SvpControls.jsx'
import VideoControls from './VideoControls.jsx'
import { useAudioNormalization, useAutoAdvance, useDirectFileStages, useTimelinePreview } from './playerHooks.js'
import { cutShortEnd, dragSeekAmount, pointerFraction, speedLabel, TAP_SEEK_SECONDS, tapZone, videoKeyAction } from './playerRules.js'
import { useNativeVideo } from './useNativeVideo.js'
import { useSvpPlayback } from './useSvpPlayback.js'
import { useVideoControls } from './useVideoControls.js'
import { useVideoSource } from './useVideoSource.js'
import { useWatchPosition } from './useWatchPosition.js'
import './videoPlayer.css'

const stop = (e) => e.stopPropagation()
// The desktop window's media stack (GStreamer inside WebKitGTK) copies a file the element loads
// in full (preload "auto", which autoplay implies) into an on-disk buffer. For a Matroska or WebM
// file without sound that buffer reports a stale low fill once the demuxer has read the index at
// the file's end, and the stack pauses "for buffering" after a few frames for good while the
// element still says it plays. There the element loads only the metadata and the page starts it.
const pageStartsVideo = () => isLinuxDesktopApp()
const GESTURE_IGNORE = '.lightbox-video-controls, .cast-overlay, .resume-toast, .auto-advance-overlay'
const TAP_INDICATOR_MS = 600

// Taps on the picture seek ten seconds at the edges and play or pause in the middle; a sideways
// touch drag seeks by tens of seconds.
function useVideoGestures(controls, { enabled, resetHideTimer, cancelRevealTap }) {
  const [seekIndicator, setSeekIndicator] = useState(null)
  const [dragSeek, setDragSeek] = useState(null)
  const touch = useRef(null)
  const swallowClick = useRef(false)
  useEffect(() => {
    if (!seekIndicator) return undefined
    const timer = setTimeout(() => setSeekIndicator(null), TAP_INDICATOR_MS)
    return () => clearTimeout(timer)
  }, [seekIndicator])
  const handleVideoClick = (e) => {
    if (!enabled || e.target.closest?.(GESTURE_IGNORE)) return
    if (swallowClick.current) {
      swallowClick.current = false
      return
    }
    resetHideTimer?.()
    const zone = tapZone(pointerFraction(e.clientX, e.currentTarget.getBoundingClientRect()))
    if (zone === 'toggle') {
      controls.toggleVideoPlay()
      return
    }
    const amount = zone === 'back' ? -TAP_SEEK_SECONDS : TAP_SEEK_SECONDS
    controls.seekVideo(amount)
    setSeekIndicator({ side: zone === 'back' ? 'left' : 'right', amount, key: Date.now() })
  }
  const handleTouchStart = (e) => {
    if (!enabled || e.touches.length !== 1) return
    touch.current = { x: e.touches[0].clientX, y: e.touches[0].clientY, amount: null }
  }
  const handleTouchMove = (e) => {
    const t = touch.current
    if (!t || !e.touches[0]) return
    const amount = dragSeekAmount(e.touches[0].clientX - t.x, e.touches[0].clientY - t.y)
    if (amount === null && t.amount === null) return
    if (t.amount === null) cancelRevealTap?.()
    // A seek drag is no swipe of the viewer.
    e.stopPropagation()
    t.amount = amount ?? 0
    setDragSeek({ amount: t.amount })
  }
  const handleTouchEnd = (e) => {
    const t = touch.current
    touch.current = null
    if (!t || t.amount === null) return
    e.stopPropagation()
    setDragSeek(null)
    swallowClick.current = true
    if (t.amount !== 0) controls.seekVideo(t.amount)
  }
  const handleTouchCancel = () => {
    touch.current = null
    setDragSeek(null)
  }
  return { handleVideoClick, handleTouchStart, handleTouchMove, handleTouchEnd, handleTouchCancel, seekIndicator, dragSeek }
}

function AutoAdvanceOverlay({ auto, next, videoRef }) {
  if (auto.countdown === null) return null
  const cancel = () => {
    auto.cancelCountdown()
    if (videoRef.current) {
      videoRef.current.loop = true
      videoRef.current.play().catch(() => {})
    }
  }
  return (
    <div className="auto-advance-overlay" onClick={stop} onDoubleClick={stop}>
      {next?.thumbnail_url && <img className="auto-advance-thumb" src={getMediaUrl(next.thumbnail_url)} alt="" />}
      <div className="auto-advance-text">Next in {auto.countdown}s</div>
      <div className="auto-advance-actions">
        <button type="button" className="auto-advance-btn cancel" onClick={cancel}>Cancel</button>
        <button type="button" className="auto-advance-btn play-now" onClick={auto.advanceNow}>Play Now</button>
      </div>
    </div>
  )
}

// The viewer's video: its source (the file, a transcode at the chosen quality, or an
// interpolated stream), the control bar and keys, gestures, timeline previews, the countdown to
// the next item, the statistics overlay and the watch position with its "Resume from" offer.
// `playerRef` receives what the viewer itself calls: the key handler and the display-mode cycle.
export function VideoPlayer({
  item, src, videoRef, vrActive, onError, svpInstalled = false, casting = false, svpMenuOpen = false, onSvpMenuClose, onVideoRecreated,
  images = [], currentIndex = 0, onNav, curation = null, isFullscreen = false, onToggleFullscreen, onToggleVr, bare = false, onBareChange,
  playerRef, onDisplayModeChange, onQualityShown, resetHideTimer, cancelRevealTap, cast = null,
}) {
  const inLibrary = Boolean(item && item.id != null && !item.is_local_direct_file)
  const itemKey = item?.url || item?.file_path || String(item?.id ?? '')
  const audio = useAudioNormalization(videoRef)
  // The desktop's own player, when the settings choose it; the web player gets the file only once it plays here.
  const nativeVideo = useNativeVideo(item, videoRef, { enabled: !item?.is_local_direct_file && !casting })
  const source = useVideoSource(videoRef, item, { directSrc: nativeVideo.web ? src : null, enabled: !item?.is_local_direct_file, onError })
  const svp = useSvpPlayback(videoRef, item, source, { svpInstalled, casting, enabled: !casting && !item?.is_local_direct_file })
  const changeQuality = (quality) => (svp.svpStream ? svp.startSVPStream(source.absoluteTime(), { quality }) : source.handleQualityChange(quality))
  // The position as the element last told it. The saves when an item is left or the viewer
  // closes run after the element has been emptied or removed, so they read this instead.
  const lastKnown = useRef({ position: 0, duration: 0 })
  const readPosition = useCallback(() => ({ ...lastKnown.current }), [])
  // The furthest place the play itself reached since the last seek: the clock while the element
  // had not ended. A media stack that jumps its clock to the claimed length when a cut-short file
  // runs out of data reports that jump only once it has ended. Null after a seek until it moves.
  const reached = useRef(0)
  const watch = useWatchPosition(inLibrary ? item : null, readPosition)
  const controls = useVideoControls(videoRef, { source, audio, itemKey, onPause: watch.saveOnPause, onSeek: watch.userChose })
  const preview = useTimelinePreview(inLibrary ? item : null, controls.duration)
  const streaming = Boolean(source.stream)
  const auto = useAutoAdvance(videoRef, {
    onNav, currentIndex, totalImages: images.length, isVideoFile: true, getCurrentAbsoluteTime: source.absoluteTime,
    streamTransitioningRef: source.streamTransitioningRef,
    durationRef: controls.durationRef, isStreaming: streaming, isBuffering: svp.svpLoading, pendingSeek: source.pendingSeek,
    bufferedEnd: streaming ? (source.stream.offset || 0) + source.buffered : 0, element: svp.videoGeneration,
    stopsAtEnd: () => endedEarly(),
  })
  const gestures = useVideoGestures(controls, { enabled: !casting && !curation && !vrActive, resetHideTimer, cancelRevealTap })
  useDirectFileStages(videoRef, Boolean(item?.is_local_direct_file), itemKey, svp.videoGeneration)
  const [qualityOpen, setQualityOpen] = useState(false)
  const [statsVisible, setStatsVisible] = useState(false)

  useEffect(() => {
    lastKnown.current = { position: 0, duration: 0 }
    reached.current = 0
  }, [src])
  useEffect(() => onVideoRecreated?.(svp.videoGeneration), [onVideoRecreated, svp.videoGeneration])
  useEffect(() => onDisplayModeChange?.(controls.displayMode), [onDisplayModeChange, controls.displayMode])
  // Loud files play at the library's level; a stream the user chose starts at plain gain.
  useEffect(() => {
    if (item?.is_local_direct_file) return
    if (!source.stream) audio.applyNormalization(item?.file_path)
    else if (!source.stream.fallback) audio.resetGain()
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [itemKey, source.stream?.key, Boolean(source.stream)])
  useEffect(() => {
    if (videoRef.current) videoRef.current.loop = false
  }, [itemKey, videoRef])

  // The length the file claims: its header's (as the element or the stream tell it) or the library's.
  const declaredLength = () => Math.max(Number(controls.durationRef.current) || 0, Number(item?.duration) || 0)
  // Whether the element's end is the early end of a file cut short: already known, or its play
  // stopped well before the claimed length. Such a file stays where its data ends.
  const endedEarly = () => source.endsEarlyRef.current !== null || (reached.current !== null && source.noteEnd(reached.current, declaredLength()))
  const onTimeUpdate = () => {
    const video = videoRef.current
    const now = { current: source.absoluteTime(), duration: source.totalDuration() }
    if (video?.ended && reached.current !== null && cutShortEnd(reached.current, now.current) !== null) {
      // The clock jumped to the claimed length as the data ran out: no place the play reached,
      // and not the time to show.
      return
    }
    if (video && !video.ended && !video.seeking && now.current > 0) reached.current = now.current
    // An element being emptied for the next source reports 0; that is no position of this item.
    if (now.current > 0 || !(lastKnown.current.position > 0)) lastKnown.current = { position: now.current, duration: now.duration }
    else if (now.duration > 0) lastKnown.current = { ...lastKnown.current, duration: now.duration }
    watch.onProgress(now.current)
    controls.handleTimeUpdate()
  }
  const startsItself = !pageStartsVideo()
  const onMetadata = () => {
    controls.handleLoadedMetadata()
    onTimeUpdate()
  }
  const resume = () => {
    const place = watch.offer
    watch.userChose()
    controls.seekAbsolute(place)
  }

  // The keys of a video; answers whether the key was taken.
  const keyState = useRef({})
  keyState.current = { controls, casting, bare, onBareChange, cast }
  const handleKey = useCallback((e) => {
    const s = keyState.current
    const found = videoKeyAction(e)
    if (!found || !videoRef.current) return false
    const c = s.controls
    // While casting, play, seeks and volume steer the device; the local-only keys do nothing.
    if (s.casting && s.cast) {
      const playing = s.cast.castStatus?.state === 'playing'
      if (found.action === 'play-pause') playing ? s.cast.castPause() : s.cast.castResume()
      else if (found.action === 'seek') s.cast.castSeekRelative(found.amount)
      else if (found.action === 'volume') s.cast.castVolumeRelative(found.amount)
      else if (found.action === 'stats') setStatsVisible((v) => !v)
      else if (found.action !== 'bare') return found.action !== 'subtitles'
      if (found.action === 'bare') s.onBareChange?.(!s.bare)
      return true
    }
    switch (found.action) {
      case 'play-pause': c.toggleVideoPlay(); break
      case 'seek': c.seekVideo(found.amount); break
      case 'volume': c.adjustVolume(found.amount); break
      case 'mute': if (!s.casting) c.toggleMute(); break
      case 'faster': if (!s.casting) c.increaseSpeed(); break
      case 'slower': if (!s.casting) c.decreaseSpeed(); break
      case 'normal-speed': if (!s.casting) c.resetSpeed(); break
      case 'frame': if (!s.casting) c.frameAdvance(); break
      case 'stats': setStatsVisible((v) => !v); break
      case 'bare': s.onBareChange?.(!s.bare); break
      default: return false
    }
    return true
  }, [videoRef])
  if (playerRef) playerRef.current = { handleKey, cycleDisplayMode: controls.cycleDisplayMode, toggleQuality: () => setQualityOpen((open) => !open) }
  useEffect(() => onQualityShown?.(source.quality), [onQualityShown, source.quality])

  const classes = ['lightbox-media', `video-display-${controls.displayMode}`]
  if (vrActive) classes.push('vr-video-source')
  if (svp.svpStream) classes.push('svp-streaming')
  else if (source.stream) classes.push('transcode-streaming')
  const next = images[currentIndex + 1]
  const speedShown = controls.speed !== 1
  return (
    <>
      <video
        key={svp.videoKey}
        ref={videoRef}
        className={classes.join(' ')}
        crossOrigin="anonymous"
        preload={startsItself ? 'auto' : 'metadata'}
        autoPlay={startsItself}
        playsInline
        onPause={controls.handleVideoPause}
        onPlay={controls.handleVideoPlay}
        onTimeUpdate={onTimeUpdate}
        onEnded={() => (endedEarly() ? watch.saveOnPause() : watch.saveOnEnd())}
        onSeeking={() => {
          reached.current = null
        }}
        onDurationChange={onMetadata}
        onLoadedMetadata={(e) => {
          if (!startsItself) e.currentTarget.play().catch(() => {})
          onMetadata()
        }}
        onCanPlay={source.checkCodecFallback}
        onError={source.handleMediaError}
        onClick={gestures.handleVideoClick}
        onTouchStart={gestures.handleTouchStart}
        onTouchMove={gestures.handleTouchMove}
        onTouchEnd={gestures.handleTouchEnd}
        onTouchCancel={gestures.handleTouchCancel}
      />
      <PlaybackStatsOverlay videoRef={videoRef} visible={statsVisible} bare={bare} />
      {gestures.seekIndicator && (
        <div key={gestures.seekIndicator.key} className={`video-tap-seek-indicator ${gestures.seekIndicator.side}`}>
          {gestures.seekIndicator.amount > 0 ? '+' : '-'}{Math.abs(gestures.seekIndicator.amount)}s
        </div>
      )}
      {gestures.dragSeek && (
        <div className="video-seek-overlay">{gestures.dragSeek.amount > 0 ? '+' : gestures.dragSeek.amount < 0 ? '-' : ''}{Math.abs(gestures.dragSeek.amount)}s</div>
      )}
      {speedShown && <div className="playback-speed-badge">{speedLabel(controls.speed)}</div>}
      {source.failure && (
        <div className="video-playback-error" role="alert" onClick={stop} onDoubleClick={stop}>
          <strong>{source.failure}.</strong>
          <span>Neither the file nor a converted stream of it could be shown.</span>
        </div>
      )}
      {source.endsEarly && !source.failure && (
        <div className="video-fallback-notice video-ends-early" role="status">
          This file ends early: only {formatPlaybackTime(source.endsEarly.there)} of its {formatPlaybackTime(source.endsEarly.declared)} is there
        </div>
      )}
      {source.fallbackReason && source.stream?.fallback && !source.failure && !source.endsEarly && (
        <div className="video-fallback-notice" role="status">Playing a converted stream: {source.fallbackReason}</div>
      )}
      <SvpOverlay svp={svp} pendingSeek={source.pendingSeek} />
      {svpInstalled && <SvpMenuLayer svp={svp} item={item} open={svpMenuOpen} onClose={onSvpMenuClose} />}
      {watch.offer !== null && (
        <div className="resume-toast" onClick={stop} onDoubleClick={stop}>
          <span>Resume from {formatPlaybackTime(watch.offer)}?</span>
          <button type="button" className="resume-toast-btn" onClick={resume}>Resume</button>
          <button type="button" className="resume-toast-btn dismiss" onClick={watch.dismissOffer}>Start Over</button>
        </div>
      )}
      <AutoAdvanceOverlay auto={auto} next={next} videoRef={videoRef} />
      {!bare && (
        <VideoControls
          videoRef={videoRef} item={item} controls={controls} preview={preview} source={source} svp={svp} svpInstalled={svpInstalled}
          casting={casting} cast={cast} curation={curation} navigable={images.length > 1} vrActive={vrActive} onToggleVr={onToggleVr}
          onPrev={() => onNav?.(-1)} onNext={() => onNav?.(1)} isFullscreen={isFullscreen} onToggleFullscreen={onToggleFullscreen}
          onOpenQuality={() => setQualityOpen(true)}
        />
      )}
      <div onClick={stop} onDoubleClick={stop}>
        <QualitySelector
          isOpen={qualityOpen}
          onClose={() => setQualityOpen(false)}
          currentQuality={source.quality}
          onQualityChange={changeQuality}
          sourceResolution={source.sourceResolution ?? playedSize(videoRef.current, item)}
        />
      </div>
    </>
  )
}

export default VideoPlayer
