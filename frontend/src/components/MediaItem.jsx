import { useCallback, useEffect, useMemo, useRef, useState } from 'react'
import { fetchPreviewFrames, getMediaUrl, uploadImage } from '../lib/api.js'
import { copyImage, pastedImageFile } from '../lib/clipboard.js'
import { tryImageKey } from '../lib/locators.js'
import { createRequestGuard } from '../lib/requestQueue.js'
import toast from '../lib/toast.js'
import ContextMenu from './ContextMenu.jsx'
import { isVideoItem, PREVIEW_RETRY_MS, shouldRetryPreview, videoLocator, videoLocatorKey } from './feed.js'

const FRAME_CYCLE_MS = 600
const STATUS_OVERLAY = {
  drive_offline: ['file-status-overlay drive-offline', 'Drive Offline'],
  missing: ['file-status-overlay file-missing', 'File Missing'],
}

function preloadFrames(urls) {
  return Promise.all(
    urls.map(
      (url) =>
        new Promise((resolve) => {
          const img = new Image()
          img.onload = () => resolve(url)
          img.onerror = () => resolve(null)
          img.src = url
        }),
    ),
  ).then((list) => list.filter(Boolean))
}

// The item's size in pixels for the picture's width and height attributes, which give the
// picture its aspect before it has loaded; nothing when the item does not know it.
const dimension = (value) => (Number(value) > 0 ? Number(value) : undefined)

// One image or video tile of the grid.
export function MediaItem({ image, useFullImage, eager = false, onClick, isSelectable, isSelected, onSelect, onImageUpdate }) {
  const video = isVideoItem(image)
  const source = useMemo(() => {
    if (!image) return ''
    return getMediaUrl(useFullImage && !video ? image.url : image.thumbnail_url)
  }, [image, useFullImage, video])
  const [loaded, setLoaded] = useState(false)
  const [failed, setFailed] = useState(false)
  const [menu, setMenu] = useState(null)
  const [frames, setFrames] = useState([])
  const [frameIndex, setFrameIndex] = useState(-1)
  const [firstRating] = useState(image?.rating)
  const cycle = useRef(null)
  const guard = useRef(null)
  const requesting = useRef(false)
  const settled = useRef(false)
  const attempts = useRef(0)

  const locator = useMemo(() => videoLocator(image), [image])
  const locKey = locator ? videoLocatorKey(locator) : null
  const key = tryImageKey(image)
  const status = image?.file_status || 'available'

  useEffect(() => {
    setLoaded(false)
    setFailed(false)
  }, [source])

  useEffect(() => {
    guard.current = createRequestGuard()
    requesting.current = false
    settled.current = false
    attempts.current = 0
    setFrames([])
    return () => guard.current?.cancel()
  }, [locKey])

  useEffect(() => () => clearInterval(cycle.current), [])

  const requestFrames = useCallback(() => {
    const g = guard.current
    if (!g || !locator) return
    const token = g.begin()
    requesting.current = true
    fetchPreviewFrames(locator, token.signal)
      .then(async (answer) => {
        if (!g.isCurrent(token)) return
        const urls = (answer?.frames || []).map((f) => getMediaUrl(typeof f === 'string' ? f : f?.url))
        if (urls.length > 0) {
          const ok = await preloadFrames(urls)
          if (!g.isCurrent(token)) return
          requesting.current = false
          setFrames(ok)
          return
        }
        if (shouldRetryPreview(answer, attempts.current)) {
          attempts.current += 1
          g.schedule(requestFrames, PREVIEW_RETRY_MS)
          return
        }
        requesting.current = false
        if (answer?.generating !== true) settled.current = true
        attempts.current = 0
      })
      .catch((error) => {
        if (error?.name === 'AbortError' || error?.code === 'ERR_CANCELED') return
        requesting.current = false
      })
  }, [locator])

  const onEnter = () => {
    if (frames.length > 0) {
      setFrameIndex(0)
      clearInterval(cycle.current)
      cycle.current = setInterval(() => setFrameIndex((i) => (i + 1) % frames.length), FRAME_CYCLE_MS)
      return
    }
    if (locator && loaded && !failed && !requesting.current && !settled.current) requestFrames()
  }
  const onLeave = () => {
    clearInterval(cycle.current)
    setFrameIndex(-1)
  }

  if (!image || !source) {
    return <div className="media-item media-error">Image unavailable</div>
  }
  if (failed && status !== 'available') {
    return (
      <div className="media-item media-error" onClick={() => onClick?.(image)} data-image-key={key || undefined}>
        Failed to load
      </div>
    )
  }

  const handleClick = () => {
    setMenu(null)
    if (isSelectable) onSelect?.(key)
    else onClick?.(image)
  }

  const menuItems = [
    {
      label: 'Copy Image',
      onClick: () =>
        copyImage(getMediaUrl(image.url))
          .then(() => toast.success('Copied to clipboard!'))
          .catch(() => toast.error('Cannot copy this file')),
    },
    {
      label: 'Paste Image',
      disabled: image.directory_id === null || image.directory_id === undefined,
      onClick: async () => {
        try {
          const file = await pastedImageFile()
          if (!file) {
            toast.error('No image found in clipboard')
            return
          }
          await uploadImage(file, image.directory_id)
          toast.success('Image pasted!')
          onImageUpdate?.()
        } catch (error) {
          toast.error(`Failed to paste image: ${error?.message || error}`)
        }
      },
    },
  ]

  const classes = ['media-item', loaded ? 'loaded' : 'loading']
  if (status !== 'available') classes.push('unavailable')
  if (isSelectable) classes.push('selectable')
  if (isSelected) classes.push('selected')
  const overlay = STATUS_OVERLAY[status]
  const shown = frameIndex >= 0 && frames[frameIndex] ? frames[frameIndex] : source

  return (
    <div
      className={classes.join(' ')}
      data-image-id={image.id}
      data-image-key={key || undefined}
      onClick={handleClick}
      onMouseEnter={video ? onEnter : undefined}
      onMouseLeave={video ? onLeave : undefined}
      onContextMenu={(e) => {
        e.preventDefault()
        setMenu({ x: e.clientX, y: e.clientY })
      }}
    >
      {isSelectable && (
        <button
          type="button"
          className={`selection-checkbox${isSelected ? ' checked' : ''}`}
          aria-label={isSelected ? 'Deselect' : 'Select'}
          onClick={(e) => {
            e.stopPropagation()
            onSelect?.(key)
          }}
        >
          {isSelected ? '✓' : ''}
        </button>
      )}
      <img
        src={shown}
        alt={image.original_filename || image.filename || ''}
        loading={eager ? 'eager' : 'lazy'}
        fetchPriority={eager ? 'high' : undefined}
        width={dimension(image.width)}
        height={dimension(image.height)}
        draggable={false}
        onLoad={() => setLoaded(true)}
        onError={() => {
          if (shown !== source) return
          console.warn('[MediaItem] Thumbnail load failed', {
            imageId: image.id, directoryId: image.directory_id, libraryId: image.library_id, source,
          })
          setLoaded(true)
          setFailed(true)
        }}
      />
      {video && <div className="video-indicator">▶</div>}
      {!loaded && <div className="loading-placeholder" />}
      {failed && status === 'available' && <div className="thumbnail-generating" title="Generating thumbnail…">⧗</div>}
      {firstRating && <span className={`rating-badge rating-${firstRating}`}>{String(firstRating).toUpperCase()}</span>}
      {image.is_favorite && <span className="favorite-indicator" title="Favorite">★</span>}
      {overlay && <div className={overlay[0]}>{overlay[1]}</div>}
      {menu && <ContextMenu items={menuItems} position={menu} onClose={() => setMenu(null)} />}
    </div>
  )
}

export default MediaItem
