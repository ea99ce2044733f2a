import { plural, pluralWord } from '../lib/format.js'
// Pure rules of the directories screen: keys of directories and libraries, which rows a
// library tab shows, how bulk actions split by library, and the texts of its confirmations
// and results.

export const PRIMARY = 'primary'
export const DUMPSTER_KEY = 'mirrowdale_dumpster_path'

export const directoryKey = (d) => `${d.library_id || PRIMARY}:${d.id}`

// Splits at the last ":" (library ids never hold one, but stay safe if they did).
export function parseDirectoryKey(key) {
  const at = key.lastIndexOf(':')
  const library = key.slice(0, at)
  return { directoryId: Number(key.slice(at + 1)), libraryId: library === PRIMARY ? undefined : library }
}

export const libraryKey = (library) => (library.is_primary ? PRIMARY : library.uuid)
export const primaryUuid = (libraries) => libraries.find((l) => l.is_primary)?.uuid ?? null
export const findLibrary = (libraries, key) => libraries.find((l) => libraryKey(l) === key) ?? null

// The library id a request carries: none for the primary library.
export function requestLibraryId(libraryId, libraries) {
  if (!libraryId || libraryId === PRIMARY || libraryId === primaryUuid(libraries)) return null
  return libraryId
}

const inTab = (libraryId, tab, libraries) => {
  if (!tab) return true
  if (tab === PRIMARY) return !libraryId || libraryId === PRIMARY || libraryId === primaryUuid(libraries)
  return libraryId === tab
}
export const directoriesForTab = (directories, tab, libraries) => directories.filter((d) => inTab(d.library_id, tab, libraries))
export const parentsForTab = (parents, tab, libraries) => parents.filter((p) => inTab(p.library_id, tab, libraries))

// The destination of additions stays on a library only while it is mounted.
export function destinationFor(current, libraries) {
  if (current === PRIMARY) return PRIMARY
  return findLibrary(libraries, current)?.mounted ? current : PRIMARY
}

// Selected keys by the library id their requests carry (null for the primary library).
export function groupKeysByLibrary(keys, libraries) {
  const groups = new Map()
  for (const key of keys) {
    const { directoryId, libraryId } = parseDirectoryKey(key)
    const library = requestLibraryId(libraryId, libraries)
    if (!groups.has(library)) groups.set(library, [])
    groups.get(library).push(directoryId)
  }
  return groups
}

export function sumFields(records, fields) {
  const out = Object.fromEntries(fields.map((f) => [f, 0]))
  for (const r of records) for (const f of fields) out[f] += Number(r?.[f]) || 0
  return out
}


export const lastSegment = (path) => String(path || '').split(/[\\/]/).filter(Boolean).pop() || String(path || '')
const label = (d) => d.name || d.path
const nonFavourites = (d) => Math.max(0, (Number(d.image_count) || 0) - (Number(d.favorited_count) || 0))
const dumpsterLine = (dumpster) => (dumpster ? [`Dumpster: ${dumpster}`] : [])

export const pruneConfirmText = (d, dumpster) => [
  `Prune "${label(d)}"?`, '',
  `This will move ${plural(nonFavourites(d), 'non-favorited image')} to the dumpster folder.`,
  `Favorited images (${Number(d.favorited_count) || 0}) will be kept.`,
  ...dumpsterLine(dumpster),
].join('\n')

export const bulkPruneConfirmText = (dirs, dumpster) => [
  `Prune ${plural(dirs.length, 'directory')}?`, '',
  `This will move ${plural(dirs.reduce((n, d) => n + nonFavourites(d), 0), 'non-favorited image')} to the dumpster folder.`,
  `Favorited images (${dirs.reduce((n, d) => n + (Number(d.favorited_count) || 0), 0)}) will be kept.`,
  ...dumpsterLine(dumpster),
].join('\n')

const REMOVAL_NOTE = ['Images will be removed from library.', 'Actual files on disk will NOT be deleted.']

export const removeConfirmText = (d) => [`Remove "${label(d)}" from watch list?`, '', ...REMOVAL_NOTE].join('\n')

export const BULK_REMOVE_LISTED = 5

export function bulkRemoveConfirmText(dirs, locale) {
  const images = dirs.reduce((n, d) => n + (Number(d.image_count) || 0), 0)
  const names = dirs.slice(0, BULK_REMOVE_LISTED).map((d) => `- ${label(d)}`)
  const rest = dirs.length - BULK_REMOVE_LISTED
  return [
    `Remove ${plural(dirs.length, 'directory')} (${images.toLocaleString(locale)} ${pluralWord(images, 'image')}) from watch list?`, '',
    ...names,
    ...(rest > 0 ? [`... and ${rest} more`] : []),
    '',
    ...REMOVAL_NOTE,
    '',
    'This may take a while for large libraries.',
  ].join('\n')
}

export const relocateConfirmText = (from, to) =>
  ['Update directory location?', '', `From: ${from}`, `To: ${to}`, '', 'This will update all file references.'].join('\n')

const repairLines = (r) => [`${r.valid ?? 0} files OK`, `${r.repaired ?? 0} paths fixed`, `${r.removed ?? 0} missing removed`]
export const repairToastText = (r) => ['Repair complete:', ...repairLines(r || {})].join('\n')
export const bulkRepairToastText = (t) =>
  ['Batch repair complete:', ...repairLines(t), ...(t.orphan_thumbnails > 0 ? [`${t.orphan_thumbnails} orphan thumbnails cleaned`] : [])].join('\n')

export const subdirectoryText = (p, withLibrary) =>
  `${p.path} · ${p.child_count} ${pluralWord(p.child_count, 'subdirectory')}${withLibrary && p.library_name ? ` · ${p.library_name}` : ''}`

// The visibility and processing switches of a directory card, in display order.
export const FLAG_SWITCHES = [
  { flag: 'auto_age_detect', label: ' Age Detect', title: 'Auto-detect ages on new images', addon: 'age-detector' },
  { flag: 'public_access', label: ' Public', title: 'Allow public network access to this directory' },
  { flag: 'show_images', label: ' Images', title: 'Show images from this directory in gallery' },
  { flag: 'show_videos', label: ' Videos', title: 'Show videos from this directory in gallery' },
  { flag: 'family_safe', label: ' Family Safe', title: 'Mark as family-safe (shown when family mode is locked)' },
  { flag: 'lan_visible', label: ' LAN', title: 'Allow LAN network access to this directory' },
]

export const listOf = (answer, key) => (Array.isArray(answer) ? answer : Array.isArray(answer?.[key]) ? answer[key] : [])
