// The gallery's first page, asked for while the page is still starting. In a browser the request
// depends only on the address, the saved filters and the window, all known before the interface
// first renders, so the list need not wait for that render and the server settling. The gallery
// takes the answer once, and only for exactly the request it would have sent itself.
import { fetchImages } from '../lib/api.js'
import { isDesktopApp } from '../lib/runtime.js'
import { imageRequestFor, pageSizeForTiles, parseGalleryQuery, readTileSize, savedQueryFor } from './galleryQuery.js'

let early = null

export function startFirstPage(place = window.location) {
  // The shell first waits for its server and may switch to a paired one.
  if (isDesktopApp() || place.pathname !== '/') return
  const params = new URLSearchParams(place.search)
  const filters = parseGalleryQuery(savedQueryFor(params) ?? params)
  if (filters.groupByFolders && !filters.folder) return
  const request = imageRequestFor(filters, 1, pageSizeForTiles(window.innerWidth, window.innerHeight, readTileSize()))
  const answer = fetchImages(request)
  // A failure is the gallery's to report, when it takes the answer.
  answer.catch(() => {})
  early = { key: JSON.stringify(request), answer }
}

// The early answer when it was for this very request, else null; either way it is used up.
export function takeFirstPage(request) {
  const taken = early
  early = null
  return taken && taken.key === JSON.stringify(request) ? taken.answer : null
}
