import { describe, expect, test } from 'vitest'
import {
  bulkPruneConfirmText, bulkRemoveConfirmText, bulkRepairToastText, destinationFor, directoriesForTab, directoryKey,
  groupKeysByLibrary, parseDirectoryKey, pruneConfirmText, repairToastText, requestLibraryId, subdirectoryText, sumFields,
} from '../src/screens/directories.js'

const libraries = [
  { uuid: 'u-main', name: 'Main', is_primary: true, mounted: true, accessible: true },
  { uuid: 'u-disk', name: 'Disk', is_primary: false, mounted: true, accessible: true },
  { uuid: 'u-away', name: 'Away', is_primary: false, mounted: false, accessible: false },
]

describe('keys', () => {
  test('a directory key names its library, "primary" when it has none, and splits back', () => {
    expect(directoryKey({ id: 4 })).toBe('primary:4')
    expect(directoryKey({ id: 4, library_id: 'u-disk' })).toBe('u-disk:4')
    expect(parseDirectoryKey('primary:4')).toEqual({ directoryId: 4, libraryId: undefined })
    expect(parseDirectoryKey('u-disk:12')).toEqual({ directoryId: 12, libraryId: 'u-disk' })
    expect(parseDirectoryKey('odd:id:7')).toEqual({ directoryId: 7, libraryId: 'odd:id' })
  })
  test('requests leave the library out for the primary library', () => {
    expect(requestLibraryId('u-main', libraries)).toBeNull()
    expect(requestLibraryId('primary', libraries)).toBeNull()
    expect(requestLibraryId(undefined, libraries)).toBeNull()
    expect(requestLibraryId('u-disk', libraries)).toBe('u-disk')
  })
})

test('a library tab shows its own directories; "primary" also those without a library', () => {
  const dirs = [{ id: 1, library_id: 'u-main' }, { id: 2 }, { id: 3, library_id: 'u-disk' }]
  expect(directoriesForTab(dirs, null, libraries).map((d) => d.id)).toEqual([1, 2, 3])
  expect(directoriesForTab(dirs, 'primary', libraries).map((d) => d.id)).toEqual([1, 2])
  expect(directoriesForTab(dirs, 'u-disk', libraries).map((d) => d.id)).toEqual([3])
})

test('a destination that is not mounted falls back to the primary library', () => {
  expect(destinationFor('u-disk', libraries)).toBe('u-disk')
  expect(destinationFor('u-away', libraries)).toBe('primary')
  expect(destinationFor('u-gone', libraries)).toBe('primary')
  expect(destinationFor('u-disk', libraries.map((l) => ({ ...l, mounted: l.uuid !== 'u-disk' })))).toBe('primary')
})

test('bulk requests go one per library and their counts add up', () => {
  const groups = groupKeysByLibrary(['primary:1', 'u-disk:5', 'u-main:2', 'u-disk:6'], libraries)
  expect([...groups]).toEqual([[null, [1, 2]], ['u-disk', [5, 6]]])
  expect(sumFields([{ deleted: 2, image_count: 10 }, { deleted: 3 }, null], ['deleted', 'image_count'])).toEqual({ deleted: 5, image_count: 10 })
})

describe('texts', () => {
  const dirs = Array.from({ length: 7 }, (_, i) => ({ id: i + 1, name: i === 3 ? '' : `dir${i + 1}`, path: `/m/d${i + 1}`, image_count: 1000, favorited_count: i }))
  test('the remove-all confirmation lists five names and the rest', () => {
    expect(bulkRemoveConfirmText(dirs, 'en-US')).toBe([
      'Remove 7 directories (7,000 images) from watch list?', '',
      '- dir1', '- dir2', '- dir3', '- /m/d4', '- dir5',
      '... and 2 more', '',
      'Images will be removed from library.', 'Actual files on disk will NOT be deleted.', '',
      'This may take a while for large libraries.',
    ].join('\n'))
    expect(bulkRemoveConfirmText(dirs.slice(0, 5), 'en-US')).not.toContain('more')
  })
  test('prune confirmations count the non-favourites and name the dumpster when one is set', () => {
    expect(pruneConfirmText(dirs[2], '/trash')).toBe(
      'Prune "dir3"?\n\nThis will move 998 non-favorited images to the dumpster folder.\nFavorited images (2) will be kept.\nDumpster: /trash')
    expect(bulkPruneConfirmText(dirs.slice(0, 2), null)).toBe(
      'Prune 2 directories?\n\nThis will move 1999 non-favorited images to the dumpster folder.\nFavorited images (1) will be kept.')
  })
  test('repair results, with the orphan line only when there were some', () => {
    expect(repairToastText({ valid: 5, repaired: 1, removed: 2 })).toBe('Repair complete:\n5 files OK\n1 paths fixed\n2 missing removed')
    expect(bulkRepairToastText({ valid: 1, repaired: 0, removed: 0, orphan_thumbnails: 0 })).toBe('Batch repair complete:\n1 files OK\n0 paths fixed\n0 missing removed')
    expect(bulkRepairToastText({ valid: 1, repaired: 0, removed: 0, orphan_thumbnails: 3 })).toMatch(/\n3 orphan thumbnails cleaned$/)
  })
  test('parent lines count subdirectories and name the library on the all-libraries tab', () => {
    expect(subdirectoryText({ path: '/m', child_count: 1, library_name: 'Main' }, false)).toBe('/m · 1 subdirectory')
    expect(subdirectoryText({ path: '/m', child_count: 3, library_name: 'Main' }, true)).toBe('/m · 3 subdirectories · Main')
  })
})
