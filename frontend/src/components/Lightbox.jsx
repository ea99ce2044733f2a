import { useEffect, useRef, useState } from 'react'
import { getMediaUrl } from '../lib/api.js'
import { attachHls, isHlsUrl } from '../lib/hls.js'
import { isVideoItem } from './feed.js'

function Video({ src }) {
  const ref = useRef(null)
  const [error, setError] = useState(null)
  useEffect(() => {
    const video = ref.current
    if (!video || !src) return undefined
    if (!isHlsUrl(src)) {
      video.src = src
      return () => video.removeAttribute('src')
    }
    let detach = () => {}
    let alive = true
    attachHls(video, src)
      .then((d) => (alive ? (detach = d) : d()))
      .catch((e) => setError(e.message))
    return () => {
      alive = false
      detach()
    }
  }, [src])
  return error ? <div className="lightbox-error">{error}</div> : <video ref={ref} className="lightbox-video" controls autoPlay />
}

// The media viewer: one item at a time over the page, with keyboard navigation.
export function Lightbox({ images, currentIndex, total, onClose, onNavigate }) {
  const item = images[currentIndex]
  useEffect(() => {
    const onKey = (e) => {
      if (e.key === 'Escape') onClose?.()
      else if (e.key === 'ArrowRight') onNavigate?.(currentIndex + 1)
      else if (e.key === 'ArrowLeft') onNavigate?.(currentIndex - 1)
    }
    window.addEventListener('keydown', onKey)
    return () => window.removeEventListener('keydown', onKey)
  }, [currentIndex, onClose, onNavigate])

  const src = getMediaUrl(item?.url)
  return (
    <div className="lightbox" role="dialog" aria-label="Media viewer">
      <div className="lightbox-toolbar">
        <button type="button" className="lightbox-btn" title="Close" onClick={onClose}>×</button>
      </div>
      <div className="lightbox-content">
        {!item ? null : isVideoItem(item) ? <Video src={src} /> : <img className="lightbox-image" src={src} alt={item.original_filename || item.filename || ''} />}
      </div>
      {currentIndex > 0 && (
        <button type="button" className="lightbox-nav prev" aria-label="Previous" onClick={() => onNavigate?.(currentIndex - 1)}>‹</button>
      )}
      {currentIndex < total - 1 && (
        <button type="button" className="lightbox-nav next" aria-label="Next" onClick={() => onNavigate?.(currentIndex + 1)}>›</button>
      )}
      <div className="lightbox-counter">{currentIndex + 1} / {total}</div>
    </div>
  )
}

export default Lightbox
