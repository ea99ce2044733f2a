import { lazy, Suspense, useCallback, useEffect, useState } from 'react'
import { DEFAULT_WEB_VIDEO_QUALITY, OPEN_WEB_VIDEO_EVENT, WEB_VIDEO_QUALITIES, isWebAddress } from '../../lib/webVideo.js'
import './webVideo.css'
import { useWebVideoDownload } from './useWebVideoDownload.js'

const Lightbox = lazy(() => import('../../components/Lightbox.jsx'))
const nothing = () => {}

// The "Play Web Video" dialog and the viewer of the video it fetched.  Closing the dialog stops
// following the download; the server finishes it on its own.
export function WebVideoHandler() {
  const [open, setOpen] = useState(false)
  const [url, setUrl] = useState('')
  const [quality, setQuality] = useState(DEFAULT_WEB_VIDEO_QUALITY)
  const { busy, line, setLine, error, setError, stop, download } = useWebVideoDownload()
  const [item, setItem] = useState(null)

  useEffect(() => {
    const show = () => {
      setOpen(true)
      setError('')
      setLine('')
    }
    window.addEventListener(OPEN_WEB_VIDEO_EVENT, show)
    return () => window.removeEventListener(OPEN_WEB_VIDEO_EVENT, show)
    // The setters are React's own and never change.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [])

  const close = useCallback(() => {
    stop()
    setOpen(false)
  }, [stop])

  useEffect(() => {
    if (!open) return undefined
    const onKey = (e) => e.key === 'Escape' && close()
    window.addEventListener('keydown', onKey)
    return () => window.removeEventListener('keydown', onKey)
  }, [open, close])

  const start = async (e) => {
    e.preventDefault()
    const address = url.trim()
    if (!isWebAddress(address)) {
      setError('Enter an http:// or https:// address')
      return
    }
    const found = await download(address, quality)
    if (!found) return
    setItem(found)
    close()
  }

  return (
    <>
      {open && (
        <div className="modal-overlay" onClick={close}>
          <form className="modal web-video-dialog" role="dialog" aria-label="Play Web Video" onClick={(e) => e.stopPropagation()} onSubmit={start}>
            <h3>Play Web Video</h3>
            <label className="web-video-field">
              Address
              <input type="url" value={url} autoFocus placeholder="https://" onChange={(e) => setUrl(e.target.value)} />
            </label>
            <label className="web-video-field">
              Quality
              <select value={quality} onChange={(e) => setQuality(e.target.value)}>
                {WEB_VIDEO_QUALITIES.map(([value, label]) => <option key={value} value={value}>{label}</option>)}
              </select>
            </label>
            {line && <p className="web-video-progress">{line}</p>}
            {error && <p className="web-video-error" role="alert">{error}</p>}
            <div className="modal-actions">
              <button type="button" onClick={close}>Cancel</button>
              <button type="submit" disabled={busy || !url.trim()}>{busy ? 'Downloading...' : 'Play'}</button>
            </div>
          </form>
        </div>
      )}
      {item && (
        <Suspense fallback={null}>
          <Lightbox
            images={[item]}
            currentIndex={0}
            total={1}
            onClose={() => setItem(null)}
            onDelete={() => setItem(null)}
            onNav={nothing}
            onImageUpdate={nothing}
            onSidebarHover={nothing}
          />
        </Suspense>
      )}
    </>
  )
}

export default WebVideoHandler
