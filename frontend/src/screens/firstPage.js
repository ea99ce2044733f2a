// The gallery's first page, asked for while the page is still starting. The request depends only
// on the address, the saved filters and the window, all known before the interface has loaded, so
// a small script of its own asks for it while the rest of the interface is still arriving, and
// asks for the pictures of the tiles that can be in view as soon as the list answers. In
// the Linux desktop window the list comes from the program's own server, which is listening by the
// time the window's page is served; a window that may be switched to a paired server at start
// (Windows and macOS) and the phone leave it to the gallery. The gallery takes the answer once,
// and only for exactly the request it would have sent itself. Until the grid has drawn its first
// screen, what else the gallery shows waits (`afterFirstScreen`), so it neither goes ahead of the
// list nor of the first pictures.
import { columnCountFor, dealColumns, firstScreenTiles, gridColumnWidth, gridGutterFor } from '../components/feed.js'
import { imagesQuery } from '../lib/imagesQuery.js'
import { pictureAwaited, pictureFailed, pictureReceived } from '../lib/receivedPictures.js'
import { isDesktopApp, isDevelopmentPage, isLinuxDesktopApp, loopbackOrigin } from '../lib/runtime.js'
import { imageRequestFor, pageSizeForTiles, parseGalleryQuery, readTileSize, savedQueryFor } from './galleryQuery.js'

// The longest the rest waits for the first screen, whatever happens to it.
export const FIRST_SCREEN_WAIT_MS = 3000
// The full-size tiles show the file itself, not its thumbnail.
const FULL_IMAGE_TILE_SIZE = 5

let early = null
let answered = Promise.resolve()
// Where the list and the pictures come from: the page's own origin in a browser, the local server
// in the desktop window.
const serverOrigin = () => (isDesktopApp() ? loopbackOrigin() : '')

let shown = null
let shownYet = false
let generation = 0
let showFirstScreen = () => {}

function resetFirstScreen(waiting) {
  const mine = ++generation
  shownYet = false
  shown = new Promise((resolve) => {
    showFirstScreen = () => {
      if (generation === mine) shownYet = true
      resolve()
    }
  })
  if (!waiting) showFirstScreen()
  else setTimeout(showFirstScreen, FIRST_SCREEN_WAIT_MS)
}
resetFirstScreen(false)

// Settles once the grid has drawn its first screen (or the gallery showed an empty answer), at the
// latest FIRST_SCREEN_WAIT_MS after the page started; at once when no first page was asked for early.
export const afterFirstScreen = () => shown

// Whether `afterFirstScreen` has settled.
export const firstScreenIsShown = () => shownYet

// Settles once the early first page has answered (or failed); at once when none was asked for.
export const afterFirstAnswer = () => answered

// The gallery tells that its first screen is drawn: each of its tiles has loaded or failed (an
// empty answer is all of it). What waits for it goes ahead once the frame that shows it has been
// painted, or PAINT_WAIT_MS later where no frames come (a hidden window draws none).
export const PAINT_WAIT_MS = 100
export function firstScreenShown() {
  if (shownYet) return
  const show = showFirstScreen
  if (typeof requestAnimationFrame === 'function') requestAnimationFrame(() => setTimeout(show, 0))
  setTimeout(show, PAINT_WAIT_MS)
}

// On wide windows the grid sits right of the sidebar, which is this wide, and a scroll bar may
// take some of its width.
const WIDE_WINDOW = 1024
const SIDEBAR_WIDTH = 280
const SCROLL_BAR_ALLOWANCE = 20

// Asks for the pictures of the tiles that can be in view once the grid is drawn. They are counted
// for the narrowest grid this window can have (the sidebar open, a scroll bar shown) and for the
// window's whole height, so the columns are their narrowest and the screen its tallest: every tile
// the grid then finds in view has its picture asked for here, with at most a few tiles below them.
function preloadPictures(images, tileSize) {
  if (!Array.isArray(images) || images.length === 0 || tileSize === FULL_IMAGE_TILE_SIZE) return
  // The development server proxies the list, and pictures come from the program's own port.
  if (isDevelopmentPage()) return
  const width = window.innerWidth
  const narrowest = width - (width > WIDE_WINDOW ? SIDEBAR_WIDTH : 0) - SCROLL_BAR_ALLOWANCE
  const { columns } = dealColumns(images, columnCountFor(width, tileSize))
  const inView = firstScreenTiles(images, columns, gridColumnWidth(width, narrowest, tileSize), window.innerHeight, gridGutterFor(width))
  for (const i of inView) {
    const path = images[i]?.thumbnail_url
    if (typeof path !== 'string' || !path.startsWith('/')) continue
    const url = `${serverOrigin()}${path}`
    const img = new Image()
    img.fetchPriority = 'high'
    img.decoding = 'async'
    img.onload = () => pictureReceived(url)
    img.onerror = () => pictureFailed(url)
    pictureAwaited(url, img)
    img.src = url
  }
}

export function startFirstPage(place = window.location) {
  if ((isDesktopApp() && (!isLinuxDesktopApp() || isDevelopmentPage())) || place.pathname !== '/') return
  const params = new URLSearchParams(place.search)
  const filters = parseGalleryQuery(savedQueryFor(params) ?? params)
  if (filters.groupByFolders && !filters.folder) return
  const tileSize = readTileSize()
  const request = imageRequestFor(filters, 1, pageSizeForTiles(window.innerWidth, window.innerHeight, tileSize))
  resetFirstScreen(true)
  // Any failure here leaves the request to the gallery's own client, which reports it as usual.
  const url = `${serverOrigin()}/api/images?${imagesQuery(request)}`
  const answer = fetch(url, { priority: 'high', credentials: 'same-origin' })
    .then((response) => (response.ok ? response.json() : null))
    .catch(() => null)
  answer.then((list) => preloadPictures(list?.images, tileSize))
  answered = answer.then(() => undefined)
  early = { key: JSON.stringify(request), answer }
}

// The early answer when it was for this very request, else null; either way it is used up. An
// early request that failed is asked again with `ask`.
export function takeFirstPage(request, ask) {
  const taken = early
  early = null
  if (!taken || taken.key !== JSON.stringify(request)) return null
  return taken.answer.then((list) => list ?? ask(request))
}
