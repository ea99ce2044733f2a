// The gallery's filters live in the URL query. These rules read it, turn it into the image
// list's request, and write searches, tag toggles and saved filters back into it.
import { ALL_RATINGS_TEXT } from '../components/filters.js'
import { columnCountFor, maxColumnWidthFor } from '../components/feed.js'

export const FILTERS_KEY = 'mirrowdale_filters'
export const TILE_SIZE_KEY = 'mirrowdale_tileSize'
export const CONTINUE_WATCHING_KEY = 'mirrowdale_continueWatching'
export const UNFILED = '__unfiled__'

const int = (v) => {
  if (v === null || v === undefined || v === '') return null
  const n = Number(v)
  return Number.isInteger(n) ? n : null
}

function parseResolution(text) {
  const m = /^(\d+)x(\d+)$/.exec(text || '')
  return m ? { width: Number(m[1]), height: Number(m[2]) } : null
}

function parseDuration(text) {
  const m = /^(null|\d+(?:\.\d+)?)-(null|\d+(?:\.\d+)?)$/.exec(text || '')
  if (!m) return null
  const side = (s) => (s === 'null' ? null : Number(s))
  return { min: side(m[1]), max: side(m[2]) }
}

export function parseGalleryQuery(params) {
  return {
    tags: params.get('tags') || '',
    rating: params.get('rating') || ALL_RATINGS_TEXT,
    favorites: params.get('favorites') === 'true',
    sort: params.get('sort') || 'newest',
    directory: int(params.get('directory')),
    library: params.get('library') || null,
    minAge: int(params.get('min_age')),
    maxAge: int(params.get('max_age')),
    timeframe: params.get('timeframe') || null,
    filename: params.get('filename') || '',
    resolution: parseResolution(params.get('resolution')),
    orientation: params.get('orientation') || null,
    duration: parseDuration(params.get('duration')),
    groupByFolders: params.get('group') === 'folders',
    folder: params.get('folder'),
  }
}

// The request of one page of the image list for these filters.
export function imageRequestFor(filters, page, perPage) {
  const request = {
    tags: filters.tags,
    rating: filters.rating,
    favorites_only: filters.favorites,
    directory_id: filters.directory,
    library_id: filters.library,
    min_age: filters.minAge,
    max_age: filters.maxAge,
    timeframe: filters.timeframe,
    filename: filters.filename,
    orientation: filters.orientation,
    import_source: filters.folder || undefined,
    sort: filters.sort,
    page,
    per_page: perPage,
  }
  if (filters.resolution?.width && filters.resolution?.height) {
    request.min_width = filters.resolution.width
    request.min_height = filters.resolution.height
  }
  if (filters.duration) {
    request.min_duration = filters.duration.min
    request.max_duration = filters.duration.max
  }
  return request
}

const resolutionText = (r) => `${r.width}x${r.height}`
const durationText = (d) => `${d.min ?? 'null'}-${d.max ?? 'null'}`

// Filter values to query keys, leaving defaults out.
export function filtersToQuery(v) {
  const q = new URLSearchParams()
  if (v.tags) q.set('tags', v.tags)
  if (v.rating && v.rating !== ALL_RATINGS_TEXT) q.set('rating', v.rating)
  if (v.favorites) q.set('favorites', 'true')
  if (v.sort && v.sort !== 'newest') q.set('sort', v.sort)
  if (v.directory !== null && v.directory !== undefined) q.set('directory', String(v.directory))
  if (v.library) q.set('library', v.library)
  if (v.minAge !== null && v.minAge !== undefined) q.set('min_age', String(v.minAge))
  if (v.maxAge !== null && v.maxAge !== undefined) q.set('max_age', String(v.maxAge))
  if (v.timeframe) q.set('timeframe', v.timeframe)
  if (v.filename) q.set('filename', v.filename)
  if (v.resolution) q.set('resolution', resolutionText(v.resolution))
  if (v.orientation) q.set('orientation', v.orientation)
  if (v.duration) q.set('duration', durationText(v.duration))
  if (v.groupByFolders) q.set('group', 'folders')
  if (v.folder) q.set('folder', v.folder)
  return q
}

// Whether the filters leave anything out: any query key but the order and the folder grouping.
export function filtersNarrow(f) {
  const q = filtersToQuery(f)
  q.delete('sort')
  q.delete('group')
  return [...q.keys()].length > 0
}

export function savedFiltersToQuery(saved) {
  return filtersToQuery({
    tags: saved.tags || '',
    rating: saved.rating,
    favorites: saved.favorites,
    sort: saved.sort,
    directory: saved.directory,
    library: saved.library,
    minAge: saved.min_age,
    maxAge: saved.max_age,
    resolution: saved.resolution,
    orientation: saved.orientation,
    duration: saved.duration,
    groupByFolders: saved.groupByFolders,
  })
}

export function filtersToSaved(f) {
  return {
    tags: f.tags || null, rating: f.rating, favorites: f.favorites, sort: f.sort, directory: f.directory,
    library: f.library, min_age: f.minAge, max_age: f.maxAge, resolution: f.resolution, orientation: f.orientation,
    duration: f.duration, groupByFolders: f.groupByFolders,
  }
}

// A tag click toggles the tag and keeps only the coarse filters.
export function toggleTagQuery(f, tag) {
  const tags = f.tags.split(',').map((t) => t.trim()).filter(Boolean)
  const next = tags.includes(tag) ? tags.filter((t) => t !== tag) : [...tags, tag]
  return filtersToQuery({
    tags: next.join(','), rating: f.rating, favorites: f.favorites, sort: f.sort, directory: f.directory,
    library: f.library, minAge: f.minAge, maxAge: f.maxAge, groupByFolders: f.groupByFolders, folder: f.folder,
  })
}

export function pageSizeForTiles(width, height, tileSize) {
  const columns = columnCountFor(width, tileSize)
  const w = maxColumnWidthFor(tileSize)
  const rows = Math.ceil(height / (w * 0.75 + 40))
  return Math.min(400, Math.max(50, columns * rows * 2))
}

export function sidebarSwipeAction({ dx, dy, open }) {
  if (Math.abs(dx) <= 50 || Math.abs(dx) <= 1.25 * Math.abs(dy)) return null
  if (dx > 0 && !open) return 'open'
  if (dx < 0 && open) return 'close'
  return null
}

export function watchHistoryLocator(item) {
  const imageId = item?.image_id ?? item?.id
  if (imageId === undefined || imageId === null || !item?.library_id || item?.directory_id === undefined || item?.directory_id === null) {
    throw new Error('Watch history requires a full image locator')
  }
  return { libraryId: String(item.library_id), directoryId: Number(item.directory_id), imageId: Number(imageId) }
}

export function readTileSize() {
  const n = Number(localStorage.getItem(TILE_SIZE_KEY))
  return Number.isInteger(n) && n >= 1 && n <= 5 ? n : 3
}

// The saved filters' query when they are to apply (a bare "/" and something saved), else null.
export function savedQueryFor(params) {
  if (params.toString()) return null
  try {
    const saved = JSON.parse(localStorage.getItem(FILTERS_KEY) || 'null')
    const query = saved ? savedFiltersToQuery(saved) : new URLSearchParams()
    return query.toString() ? query : null
  } catch (error) {
    console.error('Failed to load saved filters:', error)
    return null
  }
}
