import { ClipboardPaste, Copy, Ellipsis, Gauge, Maximize, Menu, Minimize, MonitorPlay, SlidersHorizontal, Star, Trash, X } from 'lucide-react'
import { useCallback, useEffect, useLayoutEffect, useRef, useState } from 'react'
import { getMediaUrl } from '../lib/apiClient.js'
import { useAddonStatus } from '../lib/addonStatus.js'
import { pictureAlreadyReceived } from '../lib/receivedPictures.js'
import { tryImageKey, tryImageLocator } from '../lib/locators.js'
import toast from '../lib/toast.js'
import ContextMenu from './ContextMenu.jsx'
import CollectionPicker from './viewer/CollectionPicker.jsx'
import { CastButton, CastLayer } from './viewer/CastControls.jsx'
import { useCasting } from './viewer/useCasting.js'
import { CurationControls } from './viewer/CurationControls.jsx'
import { AdjustmentPanel, GammaFilter } from './viewer/ImageAdjustments.jsx'
import { useImageAdjustments } from './viewer/useImageAdjustments.js'
import { RATINGS } from './filters.js'
import useFullscreenControls from './viewer/useFullscreenControls.js'
import useLightboxZoom from './viewer/useLightboxZoom.js'
import { useLightboxActions } from './viewer/useLightboxActions.js'
import {
  CLICK_IGNORE_SELECTOR, clickZone, detectVrProjection, doubleClickZoom, isVideoFile, preloadTargets, viewerKeyAction,
  curationTakesKey,
} from './viewer/viewerRules.js'
import VrVideoView from './viewer/VrVideoView.jsx'
import VideoPlayer from './viewer/VideoPlayer.jsx'
import SharePopover from './viewer/SharePopover.jsx'
import './viewer/lightbox.css'

const CANCEL_FOCUS_MS = 10
const DOUBLE_CLICK_IGNORE = '.lightbox-toolbar, .lightbox-counter, .lightbox-confirm-overlay, .lightbox-adjustments, .lightbox-video-controls, .vr-video-controls'

const itemKeyOf = (item) => item?.url || item?.file_path || String(item?.id ?? '')
const isTyping = (el) => el && (el.tagName === 'INPUT' || el.tagName === 'TEXTAREA' || el.isContentEditable)

function Unavailable({ state }) {
  const offline = state === 'drive_offline'
  return (
    <div className={`lightbox-unavailable ${state}`}>
      <h2>{offline ? 'Drive Offline' : 'File Missing'}</h2>
      <p>{offline ? 'The storage device containing this file is not connected.' : 'This file has been deleted or moved.'}</p>
    </div>
  )
}

// What the deletion will remove: every file of the image, named, once its record has come.
export function deletionText(files) {
  if (files === null) return 'Looking up the files of this image…'
  if (!Array.isArray(files) || files.length === 0) return 'This will permanently delete every file of this image from your filesystem.'
  if (files.length === 1) return 'This will permanently delete 1 file from your filesystem:'
  return `This image has ${files.length} files. This will permanently delete all ${files.length} from your filesystem:`
}

export const PICTURE_PROBLEM_TEXT = 'Part of this picture could not be read: the file may be damaged or cut short'

// Whether the library could not decode a picture the browser shows: the library makes a picture's
// thumbnail from its file and remembers the files it cannot decode whole (a JPEG cut short), and
// their thumbnail is then not found. The browser draws what it could read of such a file (a
// JPEG cut short as its top part over black) and says nothing. A thumbnail this page has shown
// already answers at once.
export async function pictureUnreadable(item, fetcher = fetch) {
  const thumbnail = item?.thumbnail_url ? getMediaUrl(item.thumbnail_url) : ''
  if (!thumbnail || pictureAlreadyReceived(thumbnail)) return false
  try {
    const answer = await fetcher(thumbnail)
    return answer.status === 404
  } catch {
    return false
  }
}

// The favourite button's tooltip: F toggles the favourite of a picture; for a video F is full
// screen, so no key is named.
export const favoriteTitle = (favorite, video) =>
  `${favorite ? 'Remove from favorites' : 'Add to favorites'}${video ? '' : ' (F)'}`

export const KEEP_FILE_TEXT = 'Its file stays in its folder, so the next scan adds it to the library again, without its favourite and rating.'

// Removing the record is the dialog's first choice; deleting the file from disk is asked for with
// the box, as in the gallery's batch delete, and then names every file that goes.
function DeleteDialog({ video, busy, files, deleteFiles, setDeleteFiles, focused, setFocused, cancelRef, deleteRef, onCancel, onConfirm }) {
  const title = video ? 'Delete Video?' : 'Delete Image?'
  useEffect(() => {
    const t = setTimeout(() => cancelRef.current?.focus(), CANCEL_FOCUS_MS)
    return () => clearTimeout(t)
  }, [cancelRef])
  return (
    <div className="lightbox-confirm-overlay" onClick={onCancel}>
      <div className="lightbox-confirm-dialog" role="alertdialog" aria-label={title} onClick={(e) => e.stopPropagation()}>
        <h3>{title}</h3>
        {deleteFiles ? (
          <>
            <p className="lightbox-confirm-files-text">{deletionText(files)}</p>
            {Array.isArray(files) && files.length > 0 && (
              <ul className="lightbox-confirm-files">
                {files.map((path) => <li key={path}>{path}</li>)}
              </ul>
            )}
            <p>This action cannot be undone.</p>
          </>
        ) : (
          <p className="lightbox-confirm-keep-text">{KEEP_FILE_TEXT}</p>
        )}
        <label className="lightbox-confirm-files-option">
          <input type="checkbox" checked={deleteFiles} onChange={(e) => setDeleteFiles(e.target.checked)} />
          Also delete original files from disk
        </label>
        <div className="lightbox-confirm-buttons">
          <button type="button" ref={cancelRef} className="lightbox-confirm-cancel" onFocus={() => setFocused(0)} onClick={onCancel}>
            Cancel
          </button>
          <button
            type="button" ref={deleteRef} className="lightbox-confirm-delete" disabled={busy}
            onFocus={() => setFocused(1)} onClick={onConfirm} data-focused={focused === 1 || undefined}
          >
            {busy ? 'Deleting...' : 'Delete'}
          </button>
        </div>
      </div>
    </div>
  )
}

// The content rating of the shown item, one button per rating; the current one is pressed.
function RatingControl({ rating, disabled, onChoose }) {
  return (
    <div className="lightbox-rating lightbox-secondary-action" role="group" aria-label="Rating">
      {RATINGS.map((r) => (
        <button
          key={r}
          type="button"
          className={`lightbox-rating-btn rating-${r}${r === rating ? ' active' : ''}`}
          title={`Rate ${r.toUpperCase()}`}
          aria-pressed={r === rating}
          disabled={disabled}
          onClick={() => r !== rating && onChoose(r)}
        >
          {r.toUpperCase()}
        </button>
      ))}
    </div>
  )
}

// The full-window viewer: one item of a list at a time, paged with keys, clicks and swipes,
// zoomable, with favourite, delete and copy of the shown image.
export function Lightbox({ images, currentIndex, total, onClose, onNav, onImageUpdate, onSidebarHover, sidebarOpen, onDelete, curation }) {
  const item = images[currentIndex]
  const locator = tryImageLocator(item)
  // A file opened from outside the library has no record to mark, collect, share, rate or
  // delete, and no list to page through: those controls are not shown for it.
  const inLibrary = Boolean(locator) && !item?.is_local_direct_file
  const locatorKey = tryImageKey(item)
  const key = itemKeyOf(item)
  const video = isVideoFile(item?.original_filename || item?.filename)
  const fileState = item?.file_status || 'available'

  const rootRef = useRef(null)
  const mediaRef = useRef(null)
  const videoRef = useRef(null)
  const cancelRef = useRef(null)
  const deleteRef = useRef(null)
  const dragEnded = useRef(false)
  const shownKey = useRef(key)
  shownKey.current = key

  const {
    busy, favorite, rating, confirmOpen, deletionFiles, deleteFiles, setDeleteFiles, focused, setFocused, copyState,
    runToggleFavorite, chooseRating, openDelete, cancelDelete, confirmDelete, copy, paste,
  } = useLightboxActions({ item, locator, locatorKey, inLibrary, video, shownKey, onImageUpdate, onDelete })
  const [loadFailed, setLoadFailed] = useState(false)
  // The key of the shown picture the library could not decode whole.
  const [unreadableKey, setUnreadableKey] = useState(null)
  const [retry, setRetry] = useState(0)
  const svpAddon = useAddonStatus('svp')
  const [svpMenuOpen, setSvpMenuOpen] = useState(false)
  const [moreOpen, setMoreOpen] = useState(false)
  const [menu, setMenu] = useState(null)
  const [vrOn, setVrOn] = useState(false)
  const [videoGeneration, setVideoGeneration] = useState(0)
  const [bare, setBare] = useState(false)
  const [displayMode, setDisplayMode] = useState('fit')
  const [quality, setQuality] = useState('original')
  const playerRef = useRef(null)
  const cast = useCasting(videoRef, video ? item : null)

  const controls = useFullscreenControls(rootRef)
  const zoomer = useLightboxZoom(video ? videoRef : mediaRef, rootRef, controls.resetHideTimer, item)
  const { zoom, resetZoom } = zoomer
  const vrActive = video && vrOn
  const adjust = useImageAdjustments({ item, locator, locatorKey, onImageUpdate })

  // A new item starts from the default view, VR on for files named as VR recordings.
  useLayoutEffect(() => {
    resetZoom()
    setVrOn(video && detectVrProjection(item?.original_filename || item?.filename) !== null)
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [locatorKey, key])
  useEffect(() => {
    setLoadFailed(false)
    setRetry(0)
  }, [key])

  useEffect(() => {
    const previous = document.body.style.overflow
    document.body.style.overflow = 'hidden'
    return () => {
      document.body.style.overflow = previous
    }
  }, [])

  useEffect(() => {
    for (const url of preloadTargets(images, currentIndex)) {
      const img = new Image()
      img.src = getMediaUrl(url)
    }
  }, [images, currentIndex])

  const keyState = useRef({})
  keyState.current = { confirmOpen, video, vrActive, focused, copy, runToggleFavorite, openDelete, cancelDelete, confirmDelete, curation }

  useEffect(() => {
    const focus = (index) => {
      setFocused(index)
      ;(index === 0 ? cancelRef : deleteRef).current?.focus()
    }
    const actions = {
      'cancel-delete': (s) => s.cancelDelete(),
      'activate-focused': (s) => (s.focused === 0 ? s.cancelDelete() : s.confirmDelete()),
      'focus-cancel': () => focus(0),
      'focus-delete': () => focus(1),
      swallow: () => {},
      copy: (s) => s.copy(),
      close: () => onClose?.(),
      prev: () => onNav?.(-1),
      next: () => onNav?.(1),
      favorite: (s) => s.runToggleFavorite(),
      fullscreen: () => controls.handleToggleFullscreen(),
      vr: () => setVrOn((on) => !on),
      delete: (s) => s.openDelete(),
      'curation-keep': (s) => s.curation?.keep(),
      'curation-discard': (s) => s.curation?.discard(),
      'curation-undo': (s) => s.curation?.undo(),
    }
    const onKey = (e) => {
      if (isTyping(document.activeElement)) return
      const s = keyState.current
      // The video's own keys come after the game's and the dialog's, before paging.
      if (s.video && !s.confirmOpen && !curationTakesKey(e, s.curation) && videoRef.current && playerRef.current?.handleKey(e)) {
        e.preventDefault()
        return
      }
      const action = viewerKeyAction(e, { confirmOpen: s.confirmOpen, isVideo: s.video, vrActive: s.vrActive, curation: s.curation })
      if (!action) return
      e.preventDefault()
      actions[action](s)
    }
    window.addEventListener('keydown', onKey)
    return () => window.removeEventListener('keydown', onKey)
  }, [onClose, onNav, controls.handleToggleFullscreen])

  const onRootClick = (e) => {
    if (controls.consumeRevealTap() || curation) return
    if (dragEnded.current) {
      dragEnded.current = false
      return
    }
    const target = e.target
    if (target.tagName === 'VIDEO' || target.closest?.(`${CLICK_IGNORE_SELECTOR}, .vr-video-view`)) return
    const rect = rootRef.current.getBoundingClientRect()
    const zone = clickZone(e.clientX - rect.left, rect.width, zoom.scale > 1)
    if (zone === 'prev') onNav?.(-1)
    if (zone === 'next') onNav?.(1)
  }

  const onRootDoubleClick = (e) => {
    if (e.target.closest?.(DOUBLE_CLICK_IGNORE)) return
    if (video) {
      controls.handleToggleFullscreen()
      return
    }
    const next = doubleClickZoom(zoom, zoomer.calculateFillScale())
    if (next) zoomer.setZoom(next)
  }

  const onVideoError = useCallback((message) => toast.error(message), [])
  const onVrUnavailable = useCallback((message) => {
    setVrOn(false)
    toast.error(message)
  }, [])

  const rootClasses = ['lightbox']
  if (!controls.showUI) rootClasses.push('ui-hidden')
  if (zoom.scale > 1) rootClasses.push('zoomed')
  if (controls.isFullscreen) rootClasses.push('fullscreen')
  if (video) rootClasses.push('lightbox-video')
  if (vrActive) rootClasses.push('vr-active')
  if (curation) rootClasses.push('curation-active')
  // The information panel stands over the viewer's left side: what lies under it moves aside.
  if (sidebarOpen) rootClasses.push('sidebar-open')

  const src = (!video && adjust.source) || getMediaUrl(item?.url)
  const contextItems = [
    { label: 'Copy Image', icon: <Copy aria-hidden="true" size={14} />, onClick: copy },
    { label: 'Paste Image', icon: <ClipboardPaste aria-hidden="true" size={14} />, onClick: paste, disabled: item?.directory_id === undefined || item?.directory_id === null },
  ]

  let content
  if (!item) content = null
  else if (fileState !== 'available') content = <Unavailable state={fileState} />
  else if (video) {
    content = (
      <div className="lightbox-video-container">
        <VideoPlayer
          item={item} src={src} videoRef={videoRef} vrActive={vrActive} onError={onVideoError}
          svpInstalled={svpAddon.installed} casting={cast.isCasting} svpMenuOpen={svpMenuOpen} onSvpMenuClose={() => setSvpMenuOpen(false)}
          onVideoRecreated={setVideoGeneration}
          images={images} currentIndex={currentIndex} onNav={onNav} curation={curation} isFullscreen={controls.isFullscreen}
          onToggleFullscreen={controls.handleToggleFullscreen} onToggleVr={() => setVrOn((on) => !on)} bare={bare} onBareChange={setBare}
          cast={cast} playerRef={playerRef} onDisplayModeChange={setDisplayMode} onQualityShown={setQuality} resetHideTimer={controls.resetHideTimer} cancelRevealTap={controls.cancelRevealTap}
        />
        <CastLayer cast={cast} item={item} />
        <VrVideoView
          active={vrActive}
          videoRef={videoRef}
          mediaKey={key}
          element={videoGeneration}
          onUnavailable={onVrUnavailable}
          onTap={controls.resetHideTimer}
          onInteraction={controls.resetHideTimer}
        />
      </div>
    )
  } else if (loadFailed) {
    content = (
      <div className="lightbox-unavailable missing">
        <h2>Image Could Not Be Loaded</h2>
        <p>The media request failed or this image could not be decoded.</p>
        <button type="button" className="lightbox-confirm-cancel" onClick={(e) => {
          e.stopPropagation()
          setLoadFailed(false)
          setRetry((n) => n + 1)
        }}>
          Retry
        </button>
      </div>
    )
  } else {
    content = (
      <img
        key={`${key}#${retry}`}
        ref={mediaRef}
        className="lightbox-media"
        src={src}
        alt={item.original_filename || item.filename || ''}
        draggable={false}
        style={{ ...zoomer.getZoomTransform(), filter: adjust.filter }}
        onLoad={() => {
          if (!inLibrary) return
          const shown = key
          pictureUnreadable(item).then((unreadable) => unreadable && shownKey.current === shown && setUnreadableKey(shown))
        }}
        onError={() => shownKey.current === key && setLoadFailed(true)}
      />
    )
  }

  return (
    <div
      ref={rootRef}
      className={rootClasses.join(' ')}
      role="dialog"
      aria-label="Media viewer"
      onMouseMove={(e) => {
        controls.handleMouseMove()
        zoomer.handleMouseMoveDrag(e)
      }}
      onMouseDown={zoomer.handleMouseDown}
      onMouseUp={() => {
        dragEnded.current = zoomer.handleMouseUp()
      }}
      onMouseLeave={() => zoomer.handleMouseUp()}
      onClick={onRootClick}
      onDoubleClick={onRootDoubleClick}
      onTouchStart={(e) => {
        controls.handleTouchInteractionStart()
        zoomer.handleTouchStart(e)
      }}
      onTouchMove={(e) => {
        zoomer.handleTouchMove(e)
        zoomer.handleTouchMoveZoom(e)
      }}
      onTouchEnd={(e) => {
        zoomer.handleTouchEndZoom(e)
        zoomer.handleTouchEnd(e, onSidebarHover, sidebarOpen)
      }}
      onContextMenu={(e) => {
        if (video || !item) return
        e.preventDefault()
        setMenu({ x: e.clientX, y: e.clientY })
      }}
    >
      <GammaFilter gamma={adjust.values.gamma} />
      {!bare && <div className={`lightbox-toolbar${moreOpen ? ' mobile-actions-open' : ''}`}>
        {inLibrary && <button type="button" className="lightbox-btn lightbox-menu" title="Media information" onClick={() => onSidebarHover?.(!sidebarOpen)}><Menu aria-hidden="true" /></button>}
        {inLibrary && (
          <button
            type="button"
            className={`lightbox-btn lightbox-favorite${favorite ? ' active' : ''}`}
            title={favoriteTitle(favorite, video)}
            aria-pressed={favorite}
            disabled={busy}
            onClick={runToggleFavorite}
          >
            <Star aria-hidden="true" fill={favorite ? 'currentColor' : 'none'} />
          </button>
        )}
        {inLibrary && <CollectionPicker item={item} locator={locator} />}
        {cast.available && <CastButton cast={cast} />}
        {video && item && svpAddon.installed && (
          <button type="button" className="lightbox-btn lightbox-svp lightbox-secondary-action" title="SVP Settings" onClick={() => setSvpMenuOpen(true)}>SVP</button>
        )}
        {video && inLibrary && <SharePopover key={key} item={item} videoRef={videoRef} isVideoFile={video} />}
        {!video && inLibrary && <RatingControl rating={rating} disabled={busy || !locator} onChoose={chooseRating} />}
        {!video && inLibrary && (
          <button
            type="button"
            className={`lightbox-btn lightbox-adjust lightbox-secondary-action${adjust.open ? ' active' : ''}`}
            title="Adjust image"
            disabled={busy || fileState !== 'available' || !locator}
            onClick={() => adjust.setOpen((o) => !o)}
          >
            <SlidersHorizontal aria-hidden="true" />
          </button>
        )}
        {inLibrary && <button type="button" className="lightbox-btn lightbox-delete lightbox-secondary-action" title={video ? 'Delete video' : 'Delete image'} disabled={busy} onClick={openDelete}><Trash aria-hidden="true" /></button>}
        {video && !cast.isCasting && (
          <button
            type="button"
            className="lightbox-btn lightbox-mobile-quality lightbox-secondary-action"
            title={`Quality: ${quality === 'original' ? 'Original' : quality}`}
            onClick={() => playerRef.current?.toggleQuality()}
          >
            <Gauge aria-hidden="true" />
          </button>
        )}
        {video && (
          <button
            type="button"
            className="lightbox-btn lightbox-display-mode lightbox-secondary-action"
            title={vrActive ? 'Display mode is controlled by VR view' : `Display: ${displayMode} (click to cycle)`}
            disabled={vrActive}
            onClick={() => playerRef.current?.cycleDisplayMode()}
          >
            <MonitorPlay aria-hidden="true" />
          </button>
        )}
        {!video && (
          <button
            type="button"
            className="lightbox-btn lightbox-fullscreen lightbox-secondary-action"
            title={controls.isFullscreen ? 'Exit fullscreen' : 'Fullscreen'}
            onClick={controls.handleToggleFullscreen}
          >
            {controls.isFullscreen ? <Minimize aria-hidden="true" /> : <Maximize aria-hidden="true" />}
          </button>
        )}
        <button type="button" className="lightbox-btn lightbox-more" title="More actions" onClick={() => setMoreOpen((o) => !o)}><Ellipsis aria-hidden="true" /></button>
        <button type="button" className="lightbox-btn lightbox-close" title="Close (Esc)" onClick={onClose}><X aria-hidden="true" /></button>
      </div>}
      {inLibrary && <div className="lightbox-sidebar-trigger" onMouseEnter={() => onSidebarHover?.(true)} />}
      <div className="lightbox-content">{content}</div>
      {!video && !loadFailed && unreadableKey === key && (
        <div className="lightbox-picture-notice" role="status">{PICTURE_PROBLEM_TEXT}.</div>
      )}
      {!video && adjust.open && <AdjustmentPanel adjust={adjust} />}
      {curation && <CurationControls curation={curation} />}
      {/* The game counts its own queue in its controls; the list's place would only stand beside them. */}
      {!video && item && !curation && <div className="lightbox-counter">{currentIndex + 1} / {total}</div>}
      {copyState && (
        <div className={`lightbox-copy-toast ${copyState}`}>{copyState === 'success' ? 'Copied to clipboard!' : 'Cannot copy this file'}</div>
      )}
      {inLibrary && (
        <button
          type="button"
          className={`lightbox-mobile-favorite${favorite ? ' active' : ''}`}
          title={favoriteTitle(favorite, video)}
          disabled={busy}
          onClick={(e) => {
            e.stopPropagation()
            runToggleFavorite()
          }}
        >
          <Star aria-hidden="true" fill={favorite ? 'currentColor' : 'none'} />
        </button>
      )}
      {confirmOpen && (
        <DeleteDialog
          video={video} busy={busy} files={deletionFiles} deleteFiles={deleteFiles} setDeleteFiles={setDeleteFiles} focused={focused} setFocused={setFocused} cancelRef={cancelRef} deleteRef={deleteRef}
          onCancel={cancelDelete} onConfirm={confirmDelete}
        />
      )}
      {menu && <ContextMenu items={contextItems} position={menu} onClose={() => setMenu(null)} />}
    </div>
  )
}

export default Lightbox
