// The player's control bar: one row with the time, the timeline (buffered stream, progress,
// playhead and preview frame) and the duration; below it navigation around the play button,
// and the utility buttons with the volume slider.
import { ChevronLeft, ChevronRight, Maximize, Minimize, Pause, Play, Volume2, VolumeX } from 'lucide-react'
import SubtitleControls from './SubtitleControls.jsx'
import { SvpToggleButton } from './SvpControls.jsx'
import { pointerFraction } from './playerRules.js'
import { formatTime } from './viewerRules.js'

const stop = (e) => e.stopPropagation()

// While casting the bar shows the device's time and a press on it seeks there; no dragging.
function CastTimeline({ cast }) {
  const status = cast.castStatus || {}
  const duration = Number(status.duration) || 0
  const pct = duration > 0 ? `${Math.min(100, ((Number(status.current_time) || 0) / duration) * 100)}%` : '0%'
  return (
    <div
      className={`video-timeline${duration > 0 ? '' : ' loading'}`}
      role="slider"
      aria-label="Timeline"
      onMouseDown={(e) => duration > 0 && cast.castSeek(pointerFraction(e.clientX, e.currentTarget.getBoundingClientRect()) * duration)}
    >
      <div className="video-timeline-track">
        <div className="video-timeline-progress" style={{ width: pct }} />
        <div className="video-timeline-playhead" style={{ left: pct }} />
      </div>
    </div>
  )
}

function Timeline({ controls, preview, source }) {
  const { duration } = controls
  const s = source.stream
  const bar = s && duration > 0 && source.buffered > 0
    ? { left: `${Math.min(100, (s.offset / duration) * 100)}%`, width: `${Math.min(100, (source.buffered / duration) * 100)}%` }
    : null
  const frame = preview.getCurrentFrame()
  return (
    <div
      className={`video-timeline${duration > 0 ? '' : ' loading'}`}
      role="slider"
      aria-label="Timeline"
      aria-valuemin={0}
      aria-valuemax={Math.round(duration)}
      onMouseDown={controls.handleSeekStart}
      onMouseMove={(e) => {
        controls.handleSeekMove(e)
        preview.handleTimelineHover(e)
      }}
      onMouseUp={controls.handleSeekEnd}
      onMouseLeave={() => {
        controls.handleSeekEnd()
        preview.handleTimelineHoverEnd()
      }}
      onTouchStart={controls.handleSeekTouchStart}
      onTouchMove={controls.handleSeekTouchMove}
      onTouchEnd={controls.handleSeekTouchEnd}
    >
      {preview.hoverTime !== null && duration > 0 && (
        <div className="video-timeline-preview" style={{ left: `${preview.hoverX}px` }}>
          {frame && <img src={frame} alt="" draggable={false} />}
          <span className="preview-time">{formatTime(preview.hoverTime)}</span>
        </div>
      )}
      <div className="video-timeline-track">
        {bar && <div className="video-timeline-buffer" style={bar} />}
        <div className="video-timeline-progress" ref={controls.progressRef} />
        <div className="video-timeline-playhead" ref={controls.playheadRef} />
      </div>
    </div>
  )
}

export function VideoControls({
  videoRef, item, controls, preview, source, svp, svpInstalled, casting, cast = null, curation, navigable = true, vrActive, onToggleVr,
  onPrev, onNext, isFullscreen, onToggleFullscreen, onOpenQuality,
}) {
  const qualityLabel = source.quality === 'original' ? 'Original' : source.quality
  const castStatus = casting && cast ? cast.castStatus || {} : null
  const muted = castStatus ? false : controls.isMuted || controls.volume === 0
  const volume = castStatus ? Number(castStatus.volume ?? 1) : muted ? 0 : controls.volume
  const playing = castStatus ? castStatus.state === 'playing' : controls.isPlaying
  return (
    <div className="lightbox-video-controls" onClick={stop} onDoubleClick={stop} onTouchStart={stop} onTouchEnd={stop}>
      <div className="video-controls-row">
        {castStatus ? (
          <>
            <span className="video-time">{formatTime(castStatus.current_time)}</span>
            <CastTimeline cast={cast} />
            <span className="video-time">{Number(castStatus.duration) > 0 ? formatTime(castStatus.duration) : '--:--'}</span>
          </>
        ) : (
          <>
            <span className="video-time" ref={controls.timeTextRef}>0:00</span>
            <Timeline controls={controls} preview={preview} source={source} />
            <span className="video-time">{controls.duration > 0 ? formatTime(controls.duration) : '--:--'}</span>
          </>
        )}
      </div>
      <div className="video-controls-row video-controls-buttons">
        <div className="video-playback-controls">
          {!curation && navigable && (
            <button type="button" className="video-nav-btn" title="Previous (Left Arrow)" aria-label="Previous" onClick={onPrev}>
              <ChevronLeft aria-hidden="true" size={20} />
            </button>
          )}
          <button
            type="button"
            className="video-play-btn-center"
            title={playing ? 'Pause (Space)' : 'Play (Space)'}
            aria-label={playing ? 'Pause' : 'Play'}
            onClick={castStatus ? () => (playing ? cast.castPause() : cast.castResume()) : controls.toggleVideoPlay}
          >
            {playing ? <Pause aria-hidden="true" size={22} /> : <Play aria-hidden="true" size={22} />}
          </button>
          {!curation && navigable && (
            <button type="button" className="video-nav-btn" title="Next (Right Arrow)" aria-label="Next" onClick={onNext}>
              <ChevronRight aria-hidden="true" size={20} />
            </button>
          )}
        </div>
        <div className="video-utility-controls">
          {!casting && !curation && (
            <button
              type="button"
              className={`video-control-btn vr-toggle-btn${vrActive ? ' active' : ''}`}
              title={vrActive ? 'Disable VR view (V)' : 'View 180°/360° video (V)'}
              onClick={onToggleVr}
            >
              VR
            </button>
          )}
          <SubtitleControls videoRef={videoRef} item={item} casting={casting} />
          {svpInstalled && !casting && <SvpToggleButton svp={svp} />}
          {!casting && !item?.is_local_direct_file && (
            <button
              type="button"
              className={`video-control-btn quality-btn${source.quality !== 'original' ? ' active' : ''}`}
              title={`Quality: ${qualityLabel}`}
              onClick={onOpenQuality}
            >
              {qualityLabel}
            </button>
          )}
          <div className="video-volume-container">
            <button
              type="button"
              className="video-control-btn video-mute-btn"
              title={casting ? 'Chromecast volume' : muted ? 'Unmute (M)' : 'Mute (M)'}
              onClick={castStatus ? undefined : controls.toggleMute}
            >
              {muted ? <VolumeX aria-hidden="true" size={18} /> : <Volume2 aria-hidden="true" size={18} />}
            </button>
            <input
              type="range"
              className="video-volume-slider"
              min={0}
              max={1}
              step={0.05}
              value={volume}
              title={`Volume: ${Math.round(volume * 100)}%`}
              aria-label="Volume"
              onChange={castStatus ? (e) => cast.castVolume(Number(e.target.value)) : controls.handleVolumeChange}
            />
          </div>
          <button
            type="button"
            className="video-control-btn video-fullscreen-btn"
            title={isFullscreen ? 'Exit fullscreen (F)' : 'Fullscreen (F)'}
            onClick={onToggleFullscreen}
          >
            {isFullscreen ? <Minimize aria-hidden="true" size={18} /> : <Maximize aria-hidden="true" size={18} />}
          </button>
        </div>
      </div>
    </div>
  )
}

export default VideoControls
