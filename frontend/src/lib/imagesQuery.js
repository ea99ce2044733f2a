// The query of the image list, apart from the client so the page's first request can be made
// before the client has loaded.
const given = (v) => v !== undefined && v !== null
const isSet = (v) => given(v) && v !== '' && v !== false

const IMAGE_QUERY = [
  ['tags', 'text'], ['exclude_tags', 'text'], ['rating', 'text'], ['favorites_only', 'flag'],
  ['exclude_favorites', 'flag'], ['directory_id', 'number'], ['library_id', 'text'],
  ['min_age', 'number'], ['max_age', 'number'], ['has_faces', 'number'], ['timeframe', 'text'],
  ['filename', 'text'], ['min_width', 'number'], ['min_height', 'number'], ['orientation', 'text'],
  ['min_duration', 'number'], ['max_duration', 'number'], ['import_source', 'text'],
]

// The query keys go out in one fixed order, so equal filters give equal URLs.
export function imagesQuery(filters = {}) {
  const q = new URLSearchParams()
  for (const [key, kind] of IMAGE_QUERY) {
    const value = filters[key]
    if (kind === 'flag') {
      if (value === true || value === 'true') q.append(key, 'true')
    } else if (kind === 'number' ? given(value) : isSet(value)) {
      q.append(key, String(value))
    }
  }
  q.append('sort', filters.sort || 'newest')
  q.append('page', String(filters.page ?? 1))
  q.append('per_page', String(filters.per_page ?? 50))
  return q.toString()
}
