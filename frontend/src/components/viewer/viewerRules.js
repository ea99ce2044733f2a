// Pure rules of the media viewer: what a file is, how a time reads, which gestures page, zoom
// and click, and what a key does. The viewer's hooks and components apply them.

const VIDEO_EXTENSIONS = new Set(['webm', 'mp4', 'mov', 'avi', 'mkv'])

export function isVideoFile(name) {
  const parts = String(name ?? '').split('.')
  return parts.length > 1 && VIDEO_EXTENSIONS.has(parts[parts.length - 1].toLowerCase())
}

const two = (n) => String(n).padStart(2, '0')

// The player's time: whole minutes without an hour field, seconds as two digits.
export function formatTime(seconds, dashes = false) {
  if (seconds === null || seconds === undefined || !Number.isFinite(Number(seconds))) return dashes ? '--:--' : '0:00'
  const s = Math.max(0, Math.floor(Number(seconds)))
  return `${Math.floor(s / 60)}:${two(s % 60)}`
}

// Names that mark a VR recording. A separator is a blank, dot, underscore or hyphen, repeated
// any number of times, also none. "360" wins when both match.
const SEP = '[ ._-]*'
const degrees = (n) => `${n}${SEP}deg(?:rees?)?`
const VR_PATTERNS = [
  ['360', new RegExp([`(?<![a-z])equirect`, `vr${SEP}360`, `360${SEP}vr`, degrees(360), '(?<!\\d)360(?!\\d)'].join('|'), 'i')],
  ['180', new RegExp(['hequirect', `vr${SEP}180`, `180${SEP}vr`, degrees(180), '(?<!\\d)180(?!\\d)'].join('|'), 'i')],
]

export function detectVrProjection(name) {
  const text = String(name ?? '')
  return VR_PATTERNS.find(([, pattern]) => pattern.test(text))?.[0] ?? null
}

export const SWIPE_MIN_PX = 50

export function swipeDirection({ deltaX, deltaY, zoomScale, touchCount = 1, blocked = false, handled = false }) {
  if (touchCount !== 1 || blocked || handled || zoomScale > 1) return null
  if (Math.abs(deltaX) <= SWIPE_MIN_PX || Math.abs(deltaX) <= Math.abs(deltaY)) return null
  return deltaX > 0 ? 'right' : 'left'
}

// A touch gesture belongs to the item and the viewer's gesture version it started under.
export function gestureKey(item, version = 0) {
  return [item?.directory_id, item?.id, item?.file_path ?? item?.url, version].join(':')
}

// ------------------------------------------------------------------------------------- zoom

export const MIN_SCALE = 1
export const MAX_SCALE = 10
export const DEFAULT_ZOOM = Object.freeze({ scale: 1, x: 0, y: 0 })

const clamp = (v, low, high) => Math.min(high, Math.max(low, v))
export const clampScale = (scale) => clamp(scale, MIN_SCALE, MAX_SCALE)
export const isDefaultZoom = (zoom) => zoom.scale === 1 && zoom.x === 0 && zoom.y === 0

// A new scale that keeps the point p (relative to the container's centre) where it is; the
// lowest scale always returns to the default view.
export function zoomAround(zoom, nextScale, p) {
  const scale = clampScale(nextScale)
  if (scale <= MIN_SCALE) return DEFAULT_ZOOM
  const r = scale / zoom.scale
  return { scale, x: p.x - (p.x - zoom.x) * r, y: p.y - (p.y - zoom.y) * r }
}

// A wheel turned away from the user (negative deltaY) zooms in by 5 %, towards the user out.
export const wheelZoom = (zoom, deltaY, p) => zoomAround(zoom, zoom.scale * (deltaY < 0 ? 1.05 : 0.95), p)

export const pinchZoom = (zoom, distance, previousDistance, midpoint) =>
  zoomAround(zoom, zoom.scale * (1 + (distance - previousDistance) * 0.01), midpoint)

export function zoomTransform(zoom) {
  if (isDefaultZoom(zoom)) return {}
  return { transform: `translate(${zoom.x}px, ${zoom.y}px) scale(${zoom.scale})`, cursor: zoom.scale > 1 ? 'grab' : 'default' }
}

// The scale at which media fitted inside the container covers it; null when a size is unknown.
export function fillScale(media, container) {
  const known = (s) => s && s.width > 0 && s.height > 0
  if (!known(media) || !known(container)) return null
  const fit = Math.min(container.width / media.width, container.height / media.height)
  return Math.max(container.width / (media.width * fit), container.height / (media.height * fit))
}

// A double click on an image at the default view zooms to cover the window (2x when covering
// is hardly larger); any other view returns to the default.
export function doubleClickZoom(zoom, fill) {
  if (!isDefaultZoom(zoom)) return DEFAULT_ZOOM
  if (fill === null || fill === undefined) return null
  return { scale: clampScale(fill <= 1.05 ? 2 : fill), x: 0, y: 0 }
}

// ---------------------------------------------------------------------- clicks and preloads

export const PHONE_WIDTH = 768

// Where a click on the viewer pages: the left part goes back (past an edge margin), the right
// part forward; a zoomed image on a wide window keeps its clicks for panning.
export function clickZone(x, width, zoomed) {
  const wide = width > PHONE_WIDTH
  if (zoomed && wide) return null
  const margin = wide ? 100 : 40
  if (x < 0.4 * width && x > margin) return 'prev'
  if (x > 0.6 * width) return 'next'
  return null
}

// The next three images with a URL after the index and the nearest one before it.
export function preloadTargets(items, index) {
  const usable = (item) => item && item.url && !isVideoFile(item.original_filename || item.filename)
  const after = items.slice(index + 1).filter(usable).slice(0, 3)
  const before = items.slice(0, Math.max(0, index)).reverse().find(usable)
  return [...after, ...(before ? [before] : [])].map((item) => item.url)
}

// --------------------------------------------------------------------------------------- keys

const DIALOG_KEYS = {
  Escape: 'cancel-delete',
  Enter: 'activate-focused',
  ArrowLeft: 'focus-cancel',
  ArrowRight: 'focus-delete',
}

// The curation game's keys. Favourite and delete belong to the game's own decisions there, so
// their keys do nothing.
const CURATION_KEYS = {
  Escape: 'close',
  ArrowLeft: 'curation-discard', d: 'curation-discard', D: 'curation-discard',
  ArrowRight: 'curation-keep', k: 'curation-keep', K: 'curation-keep',
  Backspace: 'curation-undo', u: 'curation-undo', U: 'curation-undo',
  Delete: 'swallow', f: 'swallow', F: 'swallow',
}

// Whether the curation game takes a key before anything else.
export function curationTakesKey(e, curation) {
  return Boolean(curation) && !(e.ctrlKey || e.metaKey || e.altKey) && Boolean(CURATION_KEYS[e.key])
}

// What a key does in the viewer, in the order the viewer checks: the curation game's keys
// (auto-repeat and keys while a decision runs are swallowed; undo only with a decision to undo);
// the open delete dialog takes every key; then copy; then the viewer's own keys. Null means the
// key is not the viewer's.
export function viewerKeyAction(e, { confirmOpen, isVideo, vrActive, curation = null }) {
  if (curation && !(e.ctrlKey || e.metaKey || e.altKey)) {
    const action = CURATION_KEYS[e.key]
    if (action) {
      if (action === 'close') return 'close'
      if (e.repeat || curation.busy) return 'swallow'
      if (action === 'curation-undo' && !curation.lastAction) return 'swallow'
      return action
    }
  }
  if (confirmOpen) return DIALOG_KEYS[e.key] ?? 'swallow'
  if ((e.ctrlKey || e.metaKey) && String(e.key).toLowerCase() === 'c') return 'copy'
  if (e.ctrlKey || e.metaKey || e.altKey) return null
  switch (e.key) {
    case 'Escape': return 'close'
    case 'ArrowLeft': case 'a': return vrActive ? null : 'prev'
    case 'ArrowRight': case 'd': return vrActive ? null : 'next'
    case 'f': return isVideo ? 'fullscreen' : 'favorite'
    case 'v': return isVideo ? 'vr' : null
    case 'Delete': return 'delete'
    default: return null
  }
}

// Controls inside the viewer where a touch never pages or swipes.
export const GESTURE_BLOCK_SELECTOR = [
  'button', 'input', 'select', 'textarea', '[role="slider"]', '[data-curation-gesture-block]',
  '.lightbox-toolbar', '.lightbox-video-controls', '.curation-controls', '.lightbox-adjustments',
  '.lightbox-confirm-overlay', '.subtitle-menu-popup', '.quality-selector-popup', '.quality-selector-backdrop',
  '.svp-side-menu', '.svp-menu-backdrop',
].join(', ')

export const WHEEL_IGNORE_SELECTOR = '.lightbox-toolbar, .lightbox-adjustments, .lightbox-confirm-overlay'
export const CLICK_IGNORE_SELECTOR =
  '.lightbox-toolbar, .lightbox-counter, .lightbox-confirm-overlay, .lightbox-video-controls, .lightbox-adjustments, .vr-video-controls, .context-menu'
