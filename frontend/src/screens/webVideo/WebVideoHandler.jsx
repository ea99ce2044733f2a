import { lazy, Suspense, useCallback, useEffect, useRef, useState } from 'react'
import { checkWebVideoDrm, getWebDownloadStatus, playWebVideo } from '../../lib/api.js'
import {
  DEFAULT_WEB_VIDEO_QUALITY, OPEN_WEB_VIDEO_EVENT, POLL_MS, WEB_VIDEO_QUALITIES, isWebAddress, progressText, refusalOf, webVideoItem,
} from '../../lib/webVideo.js'
import './webVideo.css'
import { errorDetail } from '../../lib/apiClient.js'

const Lightbox = lazy(() => import('../../components/Lightbox.jsx'))
const nothing = () => {}

// The "Play Web Video" dialog and the viewer of the video it fetched.  Closing the dialog stops
// following the download; the server finishes it on its own.
export function WebVideoHandler() {
  const [open, setOpen] = useState(false)
  const [url, setUrl] = useState('')
  const [quality, setQuality] = useState(DEFAULT_WEB_VIDEO_QUALITY)
  const [busy, setBusy] = useState(false)
  const [line, setLine] = useState('')
  const [error, setError] = useState('')
  const [item, setItem] = useState(null)
  const run = useRef(0)

  useEffect(() => {
    const show = () => {
      setOpen(true)
      setError('')
      setLine('')
    }
    window.addEventListener(OPEN_WEB_VIDEO_EVENT, show)
    return () => window.removeEventListener(OPEN_WEB_VIDEO_EVENT, show)
  }, [])

  const close = useCallback(() => {
    run.current += 1
    setOpen(false)
    setBusy(false)
  }, [])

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
    const mine = ++run.current
    const current = () => run.current === mine
    setBusy(true)
    setError('')
    setLine('Checking the address...')
    try {
      const check = await checkWebVideoDrm(address)
      if (!current()) return
      const refusal = refusalOf(check)
      if (refusal) throw new Error(refusal)
      const started = await playWebVideo(address, quality)
      for (;;) {
        if (!current()) return
        const status = await getWebDownloadStatus(started.download_id)
        if (!current()) return
        if (status.status === 'failed') throw new Error(`Download failed: ${status.error || 'unknown error'}`)
        if (status.status === 'ready') {
          setItem(webVideoItem(started.download_id, status, check?.title))
          close()
          return
        }
        setLine(progressText(status, check?.title))
        await new Promise((r) => setTimeout(r, POLL_MS))
      }
    } catch (failure) {
      if (!current()) return
      setError(errorDetail(failure))
      setLine('')
      setBusy(false)
    }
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
