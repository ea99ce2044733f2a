// Pure rules of the media grid and the gallery's feed: column layout, page merging, reactions
// to library events and local sorting.
import { tryImageKey } from '../lib/locators.js'

const WIDTH_STEPS = [
  [3840, 10], [3200, 9], [2400, 8], [1800, 7], [1400, 6], [1200, 5], [900, 4], [600, 3], [0, 2],
]
const TILE_ADJUST = { 1: 3, 2: 1, 3: 0, 4: -2, 5: -4 }
const TILE_WIDTH = { 1: 200, 2: 250, 3: 300, 4: 450, 5: 600 }
export const DEFAULT_TILE_SIZE = 3

export function columnCountFor(width, tileSize = DEFAULT_TILE_SIZE) {
  const base = WIDTH_STEPS.find(([from]) => width >= from)?.[1] ?? 2
  return Math.max(1, base + (TILE_ADJUST[tileSize] ?? 0))
}

export const maxColumnWidthFor = (tileSize) => TILE_WIDTH[tileSize] ?? 300

// The gap between the grid's columns and between its tiles, by the window's width.
export const gridGutterFor = (windowWidth) => (windowWidth <= 768 ? 4 : 8)
// The grid's own padding, left and right together.
const GRID_PADDING = 24

// How wide the grid's columns are drawn, for a grid `gridWidth` wide in a window `windowWidth` wide.
export function gridColumnWidth(windowWidth, gridWidth, tileSize = DEFAULT_TILE_SIZE) {
  const gutter = gridGutterFor(windowWidth)
  const count = Math.max(1, columnCountFor(windowWidth, tileSize))
  return Math.max(1, Math.min(maxColumnWidthFor(tileSize), (gridWidth - GRID_PADDING + gutter) / count - gutter))
}

const VIDEO_EXTENSIONS = new Set(['webm', 'mp4', 'mov', 'avi', 'mkv'])

export function isVideoItem(item) {
  const name = item?.original_filename || item?.filename || ''
  const dot = name.lastIndexOf('.')
  return dot >= 0 && VIDEO_EXTENSIONS.has(name.slice(dot + 1).toLowerCase())
}

const present = (v) => v !== undefined && v !== null && v !== ''

export function videoLocator(item) {
  if (!isVideoItem(item)) return null
  if (![item.library_id, item.directory_id, item.id, item.file_hash].every(present)) return null
  return { libraryId: item.library_id, directoryId: item.directory_id, imageId: item.id, fileHash: item.file_hash }
}

export const videoLocatorKey = (loc) => [loc.libraryId, loc.directoryId, loc.imageId, loc.fileHash].join(':')

// Height relative to width; folders and items without usable dimensions count as 4:3.
export function aspectOf(item) {
  if (item?._isFolder) return 0.75
  const w = Number(item?.width)
  const h = Number(item?.height)
  return w > 0 && h > 0 ? h / w : 0.75
}

// Deals items in order onto the shortest column (leftmost on ties). Answers the columns (lists
// of item indexes) and each column's height.
export function dealColumns(items, columnCount) {
  const count = Math.max(1, columnCount)
  const columns = Array.from({ length: count }, () => [])
  const heights = new Array(count).fill(0)
  items.forEach((item, index) => {
    let target = 0
    for (let c = 1; c < count; c++) if (heights[c] < heights[target]) target = c
    columns[target].push(index)
    heights[target] += aspectOf(item)
  })
  return { columns, heights }
}

// The tiles (item indexes) whose top edge lies above `viewHeight`, for columns `columnWidth` px
// wide with `gap` px between tiles, each tile as tall as its item's aspect makes it once loaded.
// These are asked for at once: the browser's lazy loading waits for layout and for the tiles
// above to shrink from their loading height before it sees the lower ones of the first screen.
export function firstScreenTiles(items, columns, columnWidth, viewHeight, gap = 8) {
  const first = new Set()
  for (const indexes of columns) {
    let top = 0
    for (const i of indexes) {
      if (top >= viewHeight) break
      first.add(i)
      top += aspectOf(items[i]) * columnWidth + gap
    }
  }
  return first
}

// Placeholders per column while a page loads: enough to even out the columns' bottoms.
export function skeletonCounts(heights) {
  const tallest = Math.max(0, ...heights)
  return heights.map((h) => Math.ceil(tallest - h))
}

const keyOf = (item) => tryImageKey(item) ?? `id:${item?.id}`

export function mergeRefreshedImages(current, fresh) {
  const seen = new Set(fresh.map(keyOf))
  return [...fresh, ...current.filter((item) => !seen.has(keyOf(item)))]
}

export function flattenUniquePages(pages) {
  const seen = new Set()
  const out = []
  for (const page of pages) {
    for (const image of page?.images || []) {
      const key = keyOf(image)
      if (seen.has(key)) continue
      seen.add(key)
      out.push(image)
    }
  }
  return out
}

export function refreshModeForEvent(event) {
  if (event?.type === 'image_added') return 'merge'
  if (event?.type === 'task_completed' && event?.data?.task_type === 'scan_directory') return 'replace'
  return null
}

export function refreshProgress({ completed, generation, latest, refreshed }) {
  const done = refreshed ? Math.max(completed, generation) : completed
  return { completed: done, pending: latest > done }
}

export const shouldContinueAfterEmptyPage = ({ append, pageLength, total, loaded }) =>
  Boolean(append) && pageLength === 0 && total > loaded

// Whether a view has pages after page `n`: the server's page count says (worked out from the total
// and the page size when the answer lacks it), and a view holding the whole total has none left
// even when pages remain (an image met on two pages is listed once).
export function morePagesAfter(n, answer, size, loaded) {
  const total = Number(answer?.total) || 0
  const stated = answer?.total_pages == null ? NaN : Number(answer.total_pages)
  const pages = Number.isFinite(stated) ? stated : Math.ceil(total / Math.max(1, size))
  return n < pages && loaded < total
}

export function keepCurrentLocator(images, currentLocator) {
  if (!currentLocator) return { images, currentLocator: null }
  const key = tryImageKey(currentLocator)
  const still = images.some((image) => tryImageKey(image) === key)
  return { images, currentLocator: still ? currentLocator : null }
}

const scopeText = (v) => (v === null || v === undefined ? '' : String(v))
export const isSameDirectoryScope = (a, b) =>
  scopeText(a?.directoryId) === scopeText(b?.directoryId) && scopeText(a?.libraryId) === scopeText(b?.libraryId)

export async function reloadFoldersIfGrouped({ groupByFolders, currentFolder, loadFolders }) {
  if (!groupByFolders || currentFolder) return false
  await loadFolders(1)
  return true
}

export function createFeedViewOwner() {
  let view = null
  let generation = 0
  return {
    activate(next) {
      if (next !== view) {
        view = next
        generation += 1
      }
    },
    begin(forView) {
      if (forView !== view) return { view: forView, generation: null }
      generation += 1
      return { view: forView, generation }
    },
    owns: (token) => Boolean(token) && token.view === view && token.generation === generation,
  }
}

const ASCENDING = new Set(['oldest', 'filename_asc', 'filesize_smallest', 'resolution_low', 'duration_shortest', 'folder_asc'])

const timeOf = (item) => {
  const t = Date.parse(item.file_modified_at || item.created_at)
  return Number.isFinite(t) ? t : 0
}
const num = (v) => (Number.isFinite(Number(v)) ? Number(v) : 0)
const byText = (get) => (a, b) => get(a).localeCompare(get(b))
const byNumber = (get) => (a, b) => get(a) - get(b)

const SORT_RULES = {
  newest: byNumber(timeOf),
  oldest: byNumber(timeOf),
  filename_asc: byText((i) => (i.original_filename || i.filename || '').toLowerCase()),
  filename_desc: byText((i) => (i.original_filename || i.filename || '').toLowerCase()),
  filesize_largest: byNumber((i) => num(i.file_size)),
  filesize_smallest: byNumber((i) => num(i.file_size)),
  resolution_high: byNumber((i) => num(i.width) * num(i.height)),
  resolution_low: byNumber((i) => num(i.width) * num(i.height)),
  duration_longest: byNumber((i) => num(i.duration)),
  duration_shortest: byNumber((i) => num(i.duration)),
  folder_asc: byText((i) => (i.import_source || '').toLowerCase()),
  folder_desc: byText((i) => (i.import_source || '').toLowerCase()),
}

export function sortImagesLocally(images, sortKey) {
  const compare = SORT_RULES[sortKey]
  if (!compare) return images
  const sign = ASCENDING.has(sortKey) ? 1 : -1
  return [...images].sort((a, b) => sign * compare(a, b))
}

export const LOAD_MORE_START_MS = 50
export function loadMoreDelay(previous, succeeded) {
  if (succeeded) return 250
  return Math.min(30000, Math.max(250, previous * 2))
}

export const PREVIEW_RETRY_MS = 3000
export const PREVIEW_MAX_RETRIES = 10
export const shouldRetryPreview = (answer, attempts) =>
  (!answer?.frames || answer.frames.length === 0) && answer?.generating === true && attempts < PREVIEW_MAX_RETRIES
