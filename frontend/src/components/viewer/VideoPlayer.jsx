import { Pause, Play } from 'lucide-react'
import { useCallback, useEffect, useRef, useState } from 'react'
import { formatPlaybackTime } from '../../lib/format.js'
import QualitySelector from './QualitySelector.jsx'
import SubtitleControls from './SubtitleControls.jsx'
import { SvpMenuLayer, SvpOverlay, SvpToggleButton } from './SvpControls.jsx'
import { useSvpPlayback } from './useSvpPlayback.js'
import { useVideoSource } from './useVideoSource.js'
import { useWatchPosition } from './useWatchPosition.js'
import './videoPlayer.css'

const stop = (e) => e.stopPropagation()

// The viewer's video: its source (the file, or a transcode at the chosen quality), a timeline in
// source time that seeks across transcode restarts, the quality button, and the watch position
// with its "Resume from" offer.
export function VideoPlayer({ item, src, videoRef, vrActive, onError, svpInstalled = false, casting = false, svpMenuOpen = false, onSvpMenuClose, onVideoRecreated }) {
  const inLibrary = Boolean(item && item.id != null && !item.is_local_direct_file)
  const source = useVideoSource(videoRef, item, { directSrc: src, enabled: !item?.is_local_direct_file, onError })
  const svp = useSvpPlayback(videoRef, item, source, { svpInstalled, casting, enabled: !casting && !item?.is_local_direct_file })
  const changeQuality = (quality) => (svp.svpStream ? svp.startSVPStream(source.absoluteTime(), { quality }) : source.handleQualityChange(quality))
  // The position as the element last told it. The saves when an item is left or the viewer
  // closes run after the element has been emptied or removed, so they read this instead.
  const lastKnown = useRef({ position: 0, duration: 0 })
  const readPosition = useCallback(() => ({ ...lastKnown.current }), [])
  const watch = useWatchPosition(inLibrary ? item : null, readPosition)
  const [qualityOpen, setQualityOpen] = useState(false)
  const [time, setTime] = useState({ current: 0, duration: 0 })
  const [playing, setPlaying] = useState(false)

  useEffect(() => {
    setTime({ current: 0, duration: 0 })
    lastKnown.current = { position: 0, duration: 0 }
  }, [src])
  useEffect(() => onVideoRecreated?.(svp.videoGeneration), [onVideoRecreated, svp.videoGeneration])
  const onTimeUpdate = () => {
    const now = { current: source.absoluteTime(), duration: source.totalDuration() }
    // An element being emptied for the next source reports 0; that is no position of this item.
    if (now.current > 0 || !(lastKnown.current.position > 0)) lastKnown.current = { position: now.current, duration: now.duration }
    else if (now.duration > 0) lastKnown.current = { ...lastKnown.current, duration: now.duration }
    setTime(now)
  }
  const onPause = () => {
    setPlaying(false)
    watch.saveOnPause()
  }
  const resume = () => {
    source.seekTo(watch.offer)
    watch.dismissOffer()
  }
  const onSeek = (e) => {
    const target = Number(e.target.value)
    source.seekTo(target)
    setTime((t) => ({ ...t, current: target }))
  }

  const qualityLabel = source.quality === 'original' ? 'Original' : source.quality
  return (
    <>
      <video
        key={svp.videoKey}
        ref={videoRef}
        className={`lightbox-media video-display-fit${vrActive ? ' vr-video-source' : ''}${svp.svpStream ? ' svp-streaming' : source.stream ? ' stream-transcode' : ' stream-direct'}`}
        crossOrigin="anonymous"
        preload="auto"
        autoPlay
        playsInline
        controls={!vrActive && !source.stream}
        onPause={onPause}
        onPlay={() => setPlaying(true)}
        onTimeUpdate={onTimeUpdate}
        onDurationChange={onTimeUpdate}
        onCanPlay={source.checkCodecFallback}
        onError={source.handleMediaError}
      />
      {source.failure && (
        <div className="video-playback-error" role="alert" onClick={stop} onDoubleClick={stop}>
          <strong>{source.failure}.</strong>
          <span>Neither the file nor a converted stream of it could be shown.</span>
        </div>
      )}
      <SvpOverlay svp={svp} />
      {svpInstalled && <SvpMenuLayer svp={svp} item={item} open={svpMenuOpen} onClose={onSvpMenuClose} />}
      {watch.offer !== null && (
        <div className="resume-toast" onClick={stop} onDoubleClick={stop}>
          <span>Resume from {formatPlaybackTime(watch.offer)}?</span>
          <button type="button" className="resume-toast-btn" onClick={resume}>Resume</button>
          <button type="button" className="resume-toast-btn dismiss" onClick={watch.dismissOffer}>Start Over</button>
        </div>
      )}
      <div className="video-player-bar" onClick={stop} onDoubleClick={stop}>
        {source.stream && (
          <>
            <button
              type="button"
              className="video-control-btn play-btn"
              title={playing ? 'Pause (Space)' : 'Play (Space)'}
              aria-label={playing ? 'Pause' : 'Play'}
              onClick={() => (videoRef.current?.paused ? videoRef.current.play().catch(() => {}) : videoRef.current?.pause())}
            >
              {playing ? <Pause aria-hidden="true" size={16} /> : <Play aria-hidden="true" size={16} />}
            </button>
            <input
              type="range"
              className="video-timeline"
              aria-label="Timeline"
              min={0}
              max={Math.max(time.duration, 0.1)}
              step={0.1}
              value={Math.min(time.current, time.duration || time.current)}
              onChange={onSeek}
            />
          </>
        )}
        <span className="video-time">{formatPlaybackTime(time.current)} / {formatPlaybackTime(time.duration)}</span>
        <SubtitleControls videoRef={videoRef} item={item} />
        {svpInstalled && !casting && <SvpToggleButton svp={svp} />}
        {!item?.is_local_direct_file && (
          <button
            type="button"
            className={`video-control-btn quality-btn${source.quality !== 'original' ? ' active' : ''}`}
            title={`Quality: ${qualityLabel}`}
            onClick={() => setQualityOpen(true)}
          >
            {qualityLabel}
          </button>
        )}
      </div>
      <div onClick={stop} onDoubleClick={stop}>
        <QualitySelector
          isOpen={qualityOpen}
          onClose={() => setQualityOpen(false)}
          currentQuality={source.quality}
          onQualityChange={changeQuality}
          sourceResolution={source.sourceResolution}
        />
      </div>
    </>
  )
}

export default VideoPlayer
