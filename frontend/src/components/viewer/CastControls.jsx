// The viewer's casting parts: the toolbar button, the device picker, and while casting the
// overlay that shows and steers the device's playback.
import { Cast, Loader, Pause, Play, RefreshCw, RotateCcw, RotateCw, Tv } from 'lucide-react'
import { formatPlaybackTime } from '../../lib/format.js'
import { devicesFoundText } from './castEvents.js'
import './cast.css'

const stop = (e) => e.stopPropagation()
const SEEK_STEP = 10

export function CastButton({ cast }) {
  return (
    <div className="lightbox-cast-container">
      <button
        type="button"
        className={`lightbox-btn lightbox-cast${cast.isCasting ? ' active' : ''}`}
        title={cast.isCasting ? 'Casting' : 'Cast to a device'}
        aria-pressed={cast.isCasting}
        onClick={(e) => {
          stop(e)
          if (!cast.isCasting) cast.toggleDevicePicker()
        }}
      >
        <Cast aria-hidden="true" fill={cast.isCasting ? 'currentColor' : 'none'} />
      </button>
    </div>
  )
}

function DevicePicker({ cast }) {
  const { devices, devicesLoading: loading } = cast
  return (
    <>
      <div className="cast-picker-backdrop" onClick={(e) => {
        stop(e)
        cast.toggleDevicePicker()
      }} />
      <div className="cast-device-picker" onClick={stop} onDoubleClick={stop}>
        <div className="cast-picker-header">
          <div>
            <div className="cast-picker-title">Cast to</div>
            <div className="cast-picker-subtitle">{loading ? 'Scanning for devices…' : devicesFoundText(devices.length)}</div>
          </div>
          <button type="button" className="cast-picker-refresh" title="Refresh" disabled={loading} onClick={cast.refreshDevices}>
            {loading ? <Loader className="cast-picker-spinner" aria-hidden="true" size={16} /> : <RefreshCw aria-hidden="true" size={16} />}
          </button>
        </div>
        {devices.length > 0 ? (
          <div className="cast-picker-list">
            {devices.map((device) => (
              <button type="button" key={device.id} className="cast-picker-device" onClick={() => cast.startCasting(device.id)}>
                <span className={`cast-device-icon ${device.type || 'unknown'}`}>
                  {device.type === 'chromecast' ? <Cast aria-hidden="true" size={18} /> : <Tv aria-hidden="true" size={18} />}
                </span>
                <span className="cast-device-text">
                  <span className="cast-device-name">{device.name}</span>
                  <span className="cast-device-model">{device.model || device.type}</span>
                </span>
              </button>
            ))}
          </div>
        ) : (
          <div className="cast-picker-empty">
            {loading ? (
              <>
                <Loader className="cast-picker-spinner large" aria-hidden="true" size={28} />
                <span>Looking for devices on your network…</span>
              </>
            ) : (
              <>
                <span>No devices found</span>
                <span className="cast-picker-empty-hint">Make sure your TV is on and connected to the same network</span>
              </>
            )}
          </div>
        )}
      </div>
    </>
  )
}

function CastOverlay({ cast, item }) {
  const status = cast.castStatus || {}
  const paused = status.state === 'paused'
  const duration = Number(status.duration) || 0
  return (
    <div className="cast-overlay" data-curation-gesture-block onClick={stop} onDoubleClick={stop}>
      <div className="cast-overlay-rings"><span className="cast-pulse-ring" /><span className="cast-pulse-ring delayed" /></div>
      <div className="cast-overlay-status">{paused ? 'Paused on' : 'Playing on'}</div>
      <div className="cast-overlay-device">{cast.activeDevice?.name || 'TV'}</div>
      <div className="cast-overlay-title">{status.title || item?.original_filename}</div>
      <div className="cast-overlay-time">
        {formatPlaybackTime(Number(status.current_time) || 0)}
        {duration > 0 && ` / ${formatPlaybackTime(duration)}`}
      </div>
      <div className="cast-overlay-controls">
        <button type="button" className="cast-control-btn cast-seek-back" title={`Back ${SEEK_STEP} s`} onClick={() => cast.castSeekRelative(-SEEK_STEP)}>
          <RotateCcw aria-hidden="true" size={18} />
        </button>
        <button type="button" className="cast-control-btn cast-play-pause" title={paused ? 'Resume' : 'Pause'} onClick={paused ? cast.castResume : cast.castPause}>
          {paused ? <Play aria-hidden="true" size={20} /> : <Pause aria-hidden="true" size={20} />}
        </button>
        <button type="button" className="cast-control-btn cast-seek-forward" title={`Forward ${SEEK_STEP} s`} onClick={() => cast.castSeekRelative(SEEK_STEP)}>
          <RotateCw aria-hidden="true" size={18} />
        </button>
      </div>
      {duration > 0 && (
        <input
          type="range"
          className="cast-seek-bar"
          aria-label="Cast position"
          min={0}
          max={duration}
          step={1}
          value={Math.min(Number(status.current_time) || 0, duration)}
          onChange={(e) => cast.castSeek(Number(e.target.value))}
        />
      )}
      <button type="button" className="cast-stop-btn" onClick={cast.stopCasting}>Stop Casting</button>
    </div>
  )
}

// The picker while it is open and nothing is cast, the overlay while casting, and the error.
export function CastLayer({ cast, item }) {
  return (
    <>
      {cast.showDevicePicker && !cast.isCasting && <DevicePicker cast={cast} />}
      {cast.isCasting && <CastOverlay cast={cast} item={item} />}
      {cast.castError && <div className="interpolate-error-toast cast-error" onClick={stop}>{cast.castError}</div>}
    </>
  )
}
