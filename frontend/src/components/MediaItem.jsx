import { useEffect, useLayoutEffect, useMemo, useRef, useState } from 'react'
import { Check, ImageOff, Play, Star } from 'lucide-react'
import { getMediaUrl } from '../lib/apiClient.js'
import { copyImage } from '../lib/clipboard.js'
import { pictureAlreadyReceived, pictureFailed, pictureReceived } from '../lib/receivedPictures.js'
import { firstScreenIsShown } from '../screens/firstPage.js'
import { tryImageKey } from '../lib/locators.js'
import toast from '../lib/toast.js'
import ContextMenu from './ContextMenu.jsx'
import { isVideoItem, videoLocator } from './feed.js'
import { pasteImageInto } from './pasteImage.js'
import { usePreviewFrames } from './usePreviewFrames.js'

const FRAME_CYCLE_MS = 600
const STATUS_OVERLAY = {
  drive_offline: ['file-status-overlay drive-offline', 'Drive Offline'],
  missing: ['file-status-overlay file-missing', 'File Missing'],
}

// The item's size in pixels for the picture's width and height attributes, which give the
// picture its aspect before it has loaded; nothing when the item does not know it.
const dimension = (value) => (Number(value) > 0 ? Number(value) : undefined)

// Enter or Space on the focused tile itself acts as a click on it.
export function activateOnKey(event, act) {
  if (event.target !== event.currentTarget || (event.key !== 'Enter' && event.key !== ' ')) return
  event.preventDefault()
  act()
}

// One image or video tile of the grid.
// `eager` tiles are in the first screen and ask for their pictures at once; `onSettled` hears once
// that the picture loaded or failed (or that there is none to show).
// `position` is the tile's place in the grid's list and `tabIndex` whether the keyboard's Tab
// stops on it (the grid keeps one tile in the Tab order and moves between tiles with arrows).
export function MediaItem({
  image, useFullImage, eager = false, onSettled, onClick, isSelectable, isSelected, onSelect, onImageUpdate, position, tabIndex = -1,
}) {
  const video = isVideoItem(image)
  const source = useMemo(() => {
    if (!image) return ''
    return getMediaUrl(useFullImage && !video ? image.url : image.thumbnail_url)
  }, [image, useFullImage, video])
  // Loaded and failed are kept for the source they were seen for, so a changed source starts
  // over without an effect that clears them: a picture from the browser's cache can fire its
  // load event before any effect of the render that showed it runs. A tile whose picture this
  // page has received already is loaded from its first render, so the picture shows without the
  // fade-in of one that is still on its way.
  const [loadedSource, setLoadedSource] = useState(() => (pictureAlreadyReceived(source) ? source : null))
  // A picture that arrives while the gallery's first screen is still being drawn shows at once as
  // well: nothing was shown in its place yet, and fading it in would hold that screen back.
  const [instantSource, setInstantSource] = useState(null)
  const [failedSource, setFailedSource] = useState(null)
  const loaded = loadedSource === source
  const failed = failedSource === source
  const [menu, setMenu] = useState(null)
  const [frameIndex, setFrameIndex] = useState(-1)
  const picture = useRef(null)
  const cycle = useRef(null)

  const locator = useMemo(() => videoLocator(image), [image])
  const { frames, mayRequest, requestFrames } = usePreviewFrames(locator)
  const key = tryImageKey(image)
  const status = image?.file_status || 'available'

  const settledOnce = useRef(false)
  const settle = useRef(null)
  settle.current = () => {
    if (settledOnce.current) return
    settledOnce.current = true
    onSettled?.()
  }

  // A picture the browser had decoded already may be complete before React listens to it. One
  // taken for received that the browser has let go of after all is loading again.
  useLayoutEffect(() => {
    const img = picture.current
    if (!img || img.getAttribute('src') !== source) return
    if (img.complete && img.naturalWidth > 0) {
      setLoadedSource(source)
      settle.current()
    } else if (!img.complete) {
      setLoadedSource((was) => (was === source ? null : was))
    }
  }, [source])
  useEffect(() => {
    if (!source) settle.current()
  }, [source])

  useEffect(() => () => clearInterval(cycle.current), [])

  const onEnter = () => {
    if (frames.length > 0) {
      setFrameIndex(0)
      clearInterval(cycle.current)
      cycle.current = setInterval(() => setFrameIndex((i) => (i + 1) % frames.length), FRAME_CYCLE_MS)
      return
    }
    if (locator && loaded && !failed && mayRequest()) requestFrames()
  }
  const onLeave = () => {
    clearInterval(cycle.current)
    setFrameIndex(-1)
  }

  const name = image?.original_filename || image?.filename || ''
  if (!image || !source) {
    return <div className="media-item media-error">Image unavailable</div>
  }
  if (failed && status !== 'available') {
    return (
      <div
        className="media-item media-error" onClick={() => onClick?.(image)} data-image-key={key || undefined}
        data-position={position} tabIndex={tabIndex} role="button" aria-label={name}
        onKeyDown={(e) => activateOnKey(e, () => onClick?.(image))}
      >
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
      onClick: () => pasteImageInto(image.directory_id, onImageUpdate, (error) => error?.message || error),
    },
  ]

  const classes = ['media-item', loaded ? 'loaded' : 'loading']
  if (loaded && instantSource === source) classes.push('instant')
  if (status !== 'available') classes.push('unavailable')
  if (failed) classes.push('thumbnail-failed')
  if (isSelectable) classes.push('selectable')
  if (isSelected) classes.push('selected')
  const overlay = STATUS_OVERLAY[status]
  const shown = frameIndex >= 0 && frames[frameIndex] ? frames[frameIndex] : source

  return (
    <div
      className={classes.join(' ')}
      data-image-id={image.id}
      data-image-key={key || undefined}
      data-position={position}
      tabIndex={tabIndex}
      role="button"
      aria-label={name}
      aria-pressed={isSelectable ? Boolean(isSelected) : undefined}
      onClick={handleClick}
      onKeyDown={(e) => activateOnKey(e, handleClick)}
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
          {isSelected ? <Check aria-hidden="true" size={14} /> : null}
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
        ref={picture}
        onLoad={() => {
          if (shown === source) pictureReceived(source)
          if (!loaded && !firstScreenIsShown()) setInstantSource(source)
          setLoadedSource(source)
          if (shown === source) setFailedSource(null)
          settle.current()
        }}
        onError={(e) => {
          if (shown !== source) return
          // The window empties every picture while it sits in the tray and gives it back on
          // reopening: that emptying is no failure of the thumbnail.
          if (!e.currentTarget.getAttribute('src')) return
          console.warn('[MediaItem] Thumbnail load failed', {
            imageId: image.id, directoryId: image.directory_id, libraryId: image.library_id, source,
          })
          pictureFailed(source)
          setLoadedSource(source)
          setFailedSource(source)
          settle.current()
        }}
      />
      {video && <div className="video-indicator"><Play aria-hidden="true" size={14} fill="currentColor" /></div>}
      {!loaded && <div className="loading-placeholder" />}
      {failed && status === 'available' && (
        <div className="thumbnail-unavailable hover-hint" data-hint="No thumbnail can be made of this file">
          <ImageOff aria-hidden="true" />
          <span>Thumbnail unavailable</span>
        </div>
      )}
      {image.rating && <span className={`rating-badge rating-${image.rating}`}>{String(image.rating).toUpperCase()}</span>}
      {image.is_favorite && <span className="favorite-indicator hover-hint" data-hint="Favorite" aria-label="Favorite"><Star aria-hidden="true" size={16} fill="currentColor" /></span>}
      {overlay && <div className={overlay[0]}>{overlay[1]}</div>}
      {menu && <ContextMenu items={menuItems} position={menu} onClose={() => setMenu(null)} />}
    </div>
  )
}

export default MediaItem
