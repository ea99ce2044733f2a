// How every screen addresses one image: {libraryId, directoryId, imageId}. The server's image
// routes need all three, since image ids are only unique within one directory database.

const DUMMY_BASE = 'http://mirrowdale.invalid'

function queryValueOf(url, key) {
  if (typeof url !== 'string' || url === '') return null
  try {
    return new URL(url, DUMMY_BASE).searchParams.get(key)
  } catch {
    return null
  }
}

export function imageQueryParam(image, key) {
  if (!image) return null
  return queryValueOf(image.url, key) ?? queryValueOf(image.thumbnail_url, key)
}

export function imageFileHash(image) {
  if (!image) return null
  return image.file_hash || imageQueryParam(image, 'file_hash') || null
}

const present = (v) => v !== undefined && v !== null && v !== ''

export function imageLocator(image) {
  const libraryId = present(image?.library_id)
    ? String(image.library_id)
    : imageQueryParam(image, 'library_id') || 'primary'
  const dirRaw = present(image?.directory_id) ? image.directory_id : imageQueryParam(image, 'directory_id')
  const directoryId = present(dirRaw) ? Number(dirRaw) : null
  const imageId = present(image?.id) ? Number(image.id) : null
  if (!Number.isFinite(directoryId) || !Number.isFinite(imageId)) {
    throw new Error('Image adjustments require library_id, directory_id, and image id')
  }
  return { libraryId, directoryId, imageId }
}

const isLocator = (v) => v && 'imageId' in v && 'directoryId' in v

export function imageKey(imageOrLocator) {
  const loc = isLocator(imageOrLocator) ? imageOrLocator : imageLocator(imageOrLocator)
  return `${encodeURIComponent(loc.libraryId ?? 'primary')}:${loc.directoryId}:${loc.imageId}`
}

// Like imageKey but answers null for an item that cannot be addressed (a direct file, a folder).
export function tryImageKey(imageOrLocator) {
  try {
    return imageKey(imageOrLocator)
  } catch {
    return null
  }
}

export function tryImageLocator(image) {
  try {
    return imageLocator(image)
  } catch {
    return null
  }
}

export function isSameImage(image, locator) {
  const own = tryImageLocator(image)
  if (!own || !locator) return false
  return (
    own.libraryId === String(locator.libraryId) &&
    own.directoryId === Number(locator.directoryId) &&
    own.imageId === Number(locator.imageId)
  )
}

export function patchImageInList(list, locator, patch) {
  return list.map((image) => (isSameImage(image, locator) ? { ...image, ...patch } : image))
}

// The wire form of a locator in request bodies.
export const locatorBody = (loc) => ({
  image_id: loc.imageId,
  directory_id: loc.directoryId,
  library_id: loc.libraryId,
})

export function adjustmentQuery(locator, extra) {
  const q = new URLSearchParams()
  q.set('library_id', locator.libraryId)
  q.set('directory_id', String(locator.directoryId))
  const opts = typeof extra === 'string' ? { adjustmentHash: extra } : extra || {}
  const hash = opts.adjustmentHash ?? opts.adjustment_hash
  const previewKey = opts.previewKey ?? opts.preview_key
  const sourceHash = opts.sourceFileHash ?? opts.source_file_hash
  if (hash) q.set('adjustment_hash', hash)
  if (previewKey) q.set('preview_key', previewKey)
  if (sourceHash) q.set('source_file_hash', sourceHash)
  return q.toString()
}
