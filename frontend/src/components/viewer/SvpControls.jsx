// What the video shows of frame interpolation: the control bar's "SVP" button, the buffering
// box with its cancel button, the frame-rate badge and the error line.
import SvpSideMenu from './SvpSideMenu.jsx'
import { formatTime } from './viewerRules.js'

const fpsOf = (config) => Number(config?.target_fps) || 60

export function SvpToggleButton({ svp }) {
  const on = Boolean(svp.svpConfig?.enabled)
  return (
    <button
      type="button"
      className={`video-control-btn svp-toggle-btn${on ? ' active' : ''}${svp.svpLoading ? ' loading' : ''}`}
      title={on ? 'Disable SVP interpolation' : 'Enable SVP interpolation'}
      onClick={svp.toggleSVP}
    >
      {svp.svpLoading ? <span className="svp-toggle-spinner spinner" aria-hidden="true" /> : 'SVP'}
    </button>
  )
}

export function SvpOverlay({ svp, pendingSeek = null }) {
  const waiting = pendingSeek !== null && svp.svpStream
  return (
    <>
      {waiting && (
        <div className="interpolate-loading svp-loading">
          <span className="interpolate-loading-spinner spinner" aria-hidden="true" />
          <span>Buffering to {formatTime(pendingSeek)}...</span>
          <button type="button" className="svp-cancel-btn" title="Cancel SVP" onClick={svp.cancelSVPLoading}>✕</button>
        </div>
      )}
      {!waiting && svp.svpLoading && (
        <div className="interpolate-loading svp-loading">
          <span className="interpolate-loading-spinner spinner" aria-hidden="true" />
          <span>SVP: Buffering {fpsOf(svp.svpConfig)} FPS...</span>
          <button type="button" className="svp-cancel-btn" title="Cancel SVP" onClick={svp.cancelSVPLoading}>✕</button>
        </div>
      )}
      {!waiting && !svp.svpLoading && svp.svpStream && <div className="interpolate-badge svp-badge">SVP {fpsOf(svp.svpConfig)} FPS</div>}
      {svp.svpError && <div className="interpolate-error-toast svp-error">SVP: {svp.svpError}</div>}
    </>
  )
}

// The side menu; closing it lets playback take up what was saved there.
export function SvpMenuLayer({ svp, item, open, onClose }) {
  const close = () => {
    onClose()
    svp.reloadAfterMenu()
  }
  return <SvpSideMenu isOpen={open} onClose={close} image={item} />
}
