import { useCallback, useEffect, useState } from 'react'
import { formatPlaybackTime } from '../../lib/format.js'
import QualitySelector from './QualitySelector.jsx'
import SubtitleControls from './SubtitleControls.jsx'
import { SvpMenuLayer, SvpOverlay, SvpToggleButton } from './SvpControls.jsx'
import { useNativeVideo } from './useNativeVideo.js'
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
  // The desktop's own player, when the settings choose it; the web player gets the file only once it plays here.
  const nativeVideo = useNativeVideo(item, videoRef, { enabled: !item?.is_local_direct_file && !casting })
  const source = useVideoSource(videoRef, item, { directSrc: nativeVideo.web ? src : null, enabled: !item?.is_local_direct_file, onError })
  const svp = useSvpPlayback(videoRef, item, source, { svpInstalled, casting, enabled: !casting && !item?.is_local_direct_file })
  const changeQuality = (quality) => (svp.svpStream ? svp.startSVPStream(source.absoluteTime(), { quality }) : source.handleQualityChange(quality))
  const readPosition = useCallback(() => ({ position: source.absoluteTime(), duration: source.totalDuration() }), [source])
  const watch = useWatchPosition(inLibrary ? item : null, readPosition)
  const [qualityOpen, setQualityOpen] = useState(false)
  const [time, setTime] = useState({ current: 0, duration: 0 })

  useEffect(() => setTime({ current: 0, duration: 0 }), [src])
  useEffect(() => onVideoRecreated?.(svp.videoGeneration), [onVideoRecreated, svp.videoGeneration])
  const onTimeUpdate = () => setTime({ current: source.absoluteTime(), duration: source.totalDuration() })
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
        onPause={watch.saveOnPause}
        onTimeUpdate={onTimeUpdate}
        onDurationChange={onTimeUpdate}
        onCanPlay={source.checkCodecFallback}
      />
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
              title="Play or pause"
              onClick={() => (videoRef.current?.paused ? videoRef.current.play().catch(() => {}) : videoRef.current?.pause())}
            >
              ⏯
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
