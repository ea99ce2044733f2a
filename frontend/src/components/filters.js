// Vocabularies shared by the gallery's search controls.

export const RATINGS = ['pg', 'pg13', 'r', 'x', 'xxx']
export const ADULT_RATINGS = new Set(['r', 'x', 'xxx'])
export const SAFE_RATINGS = ['pg', 'pg13']
export const ALL_RATINGS_TEXT = RATINGS.join(',')

export const SORT_OPTIONS = [
  ['newest', 'Date (Newest)', 'Date'], ['oldest', 'Date (Oldest)', 'Date'],
  ['filename_asc', 'Filename (A-Z)', 'Name'], ['filename_desc', 'Filename (Z-A)', 'Name'],
  ['filesize_largest', 'File Size (Largest)', 'Size'], ['filesize_smallest', 'File Size (Smallest)', 'Size'],
  ['resolution_high', 'Resolution (Highest)', 'Resolution'], ['resolution_low', 'Resolution (Lowest)', 'Resolution'],
  ['duration_longest', 'Duration (Longest)', 'Duration'], ['duration_shortest', 'Duration (Shortest)', 'Duration'],
  ['folder_asc', 'Folder (A-Z)', 'Folder'], ['folder_desc', 'Folder (Z-A)', 'Folder'],
  ['random', 'Random', 'Other'],
].map(([value, label, group]) => ({ value, label, group }))

export const TIMEFRAMES = [
  ['All Time', null], ['Today', 'today'], ['This Week', 'week'], ['This Month', 'month'], ['This Year', 'year'],
]
export const RESOLUTIONS = [
  ['Any', null], ['720p+', { width: 1280, height: 720 }], ['1080p+', { width: 1920, height: 1080 }],
  ['1440p+', { width: 2560, height: 1440 }], ['4K+', { width: 3840, height: 2160 }],
]
export const ORIENTATIONS = [['Any', null], ['Landscape', 'landscape'], ['Portrait', 'portrait'], ['Square', 'square']]
export const DURATIONS = [
  ['Any', null], ['<1m', { min: 0, max: 60 }], ['1-5m', { min: 60, max: 300 }],
  ['5-30m', { min: 300, max: 1800 }], ['30m+', { min: 1800, max: null }],
]
export const AGE_MIN = 0
export const AGE_MAX = 80

export const TAG_CATEGORIES = ['artist', 'character', 'copyright', 'general', 'meta']

export const sameResolution = (a, b) => (!a && !b) || (a && b && a.width === b.width && a.height === b.height)
export const sameDuration = (a, b) => (!a && !b) || (a && b && a.min === b.min && a.max === b.max)

export const directoryChoice = (dir) => `${dir.library_id ?? ''}:${dir.id}`

export function parseDirectoryChoice(choice) {
  if (!choice) return { libraryId: null, directoryId: null }
  const colon = choice.indexOf(':')
  const libraryId = choice.slice(0, colon) || null
  const directoryId = Number(choice.slice(colon + 1))
  return { libraryId, directoryId: Number.isFinite(directoryId) ? directoryId : null }
}

// Ratings the search may use: adult ones are dropped while family mode is locked, and an empty
// choice means everything the viewer may see.
export function effectiveRatings(selected, locked) {
  const allowed = locked ? selected.filter((r) => !ADULT_RATINGS.has(r)) : selected
  if (allowed.length > 0) return allowed
  return locked ? [...SAFE_RATINGS] : [...RATINGS]
}

export const defaultRatings = (locked) => (locked ? [...SAFE_RATINGS] : [...RATINGS])

export function parseRatings(text) {
  const valid = String(text || '')
    .split(',')
    .map((r) => r.trim())
    .filter((r) => RATINGS.includes(r))
  return valid.length > 0 ? valid : [...RATINGS]
}

export const displayTag = (name) => String(name).replace(/_/g, ' ')

const choiceLabel = (choices, value, same) => choices.find(([, v]) => same(v, value))?.[0]

// In words, what narrows the gallery beyond what it shows by default: the collapsed filter
// section says so, so that filters restored from an earlier visit never hide media unseen.
// Ratings count only among those the viewer may choose (family mode keeps the adult ones out).
export function activeFilterLabels(f, { directories = [], locked = false } = {}) {
  const labels = []
  const offered = locked ? SAFE_RATINGS : RATINGS
  const chosen = offered.filter((r) => f.ratings?.includes(r))
  if (chosen.length > 0 && chosen.length < offered.length) labels.push(`Rating: ${chosen.map((r) => r.toUpperCase()).join(', ')}`)
  if (f.favoritesOnly) labels.push('Favorites only')
  if (f.directoryId !== null && f.directoryId !== undefined) {
    const dir = directories.find((d) => d.id === f.directoryId && (d.library_id ?? null) === (f.libraryId ?? null))
    labels.push(`Directory: ${dir?.name ?? f.directoryId}`)
  }
  const hasMin = f.minAge !== null && f.minAge !== undefined
  const hasMax = f.maxAge !== null && f.maxAge !== undefined
  if (hasMin || hasMax) labels.push(`Age: ${hasMin ? f.minAge : AGE_MIN}-${hasMax ? f.maxAge : AGE_MAX}`)
  if (f.timeframe) labels.push(choiceLabel(TIMEFRAMES, f.timeframe, (a, b) => a === b) ?? f.timeframe)
  if (f.filename) labels.push(`File name: ${f.filename}`)
  if (f.resolution) labels.push(`Resolution: ${choiceLabel(RESOLUTIONS, f.resolution, sameResolution) ?? `${f.resolution.width}x${f.resolution.height}+`}`)
  if (f.orientation) labels.push(choiceLabel(ORIENTATIONS, f.orientation, (a, b) => a === b) ?? f.orientation)
  if (f.duration) labels.push(`Duration: ${choiceLabel(DURATIONS, f.duration, sameDuration) ?? 'custom'}`)
  return labels
}
