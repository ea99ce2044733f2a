import { describe, expect, it } from 'vitest'
import {
  columnCountFor, createFeedViewOwner, dealColumns, firstScreenTiles, flattenUniquePages, isSameDirectoryScope, keepCurrentLocator, loadMoreDelay,
  mergeRefreshedImages, morePagesAfter, refreshModeForEvent, refreshProgress, skeletonCounts, sortImagesLocally, videoLocator,
} from '../src/components/feed.js'
import { pageSizeForTiles, sidebarSwipeAction } from '../src/screens/galleryQuery.js'
import { appendStartupLine, startupLineText, STARTUP_LOG_LIMIT } from '../src/screens/startupLog.js'

const img = (id, extra = {}) => ({ id, directory_id: 1, library_id: 'p', ...extra })

describe('column count', () => {
  it.each([
    [1000, 3, 4], [1000, 5, 1], [1000, 1, 7], [0, 3, 2], [599, 3, 2], [600, 3, 3], [1199, 3, 4], [1200, 3, 5],
    [3839, 3, 9], [3840, 3, 10], [5000, 4, 8], [300, 5, 1], [1400, 2, 7], [1000, 9, 4],
  ])('width %i at tile size %i gives %i columns', (width, tile, columns) => {
    expect(columnCountFor(width, tile)).toBe(columns)
  })
})

describe('dealing items onto columns', () => {
  it('each item goes to the shortest column, leftmost on ties', () => {
    const items = [img(1, { width: 1000, height: 500 }), img(2, { width: 500, height: 1000 }), img(3, { width: 1000, height: 1000 })]
    const { columns, heights } = dealColumns(items, 2)
    expect(columns).toEqual([[0, 2], [1]])
    expect(heights).toEqual([1.5, 2])
  })

  it('items without usable dimensions and folders count as 4:3', () => {
    const { heights } = dealColumns([img(1), img(2, { width: 0, height: 5 }), { _isFolder: true, path: 'x' }], 1)
    expect(heights).toEqual([2.25])
  })

  it('pads every column to the tallest with placeholders', () => {
    expect(skeletonCounts([1.5, 2, 0.2])).toEqual([1, 0, 2])
  })

  it('never deals onto fewer than one column', () => {
    expect(dealColumns([img(1)], 0).columns).toEqual([[0]])
  })
})

describe('first screen of tiles', () => {
  it('takes every tile whose top lies in view at its loaded height, column by column', () => {
    // 200 px columns: a 1:1 tile is 200 px, a 4:3 one 150 px, a tall 1:2 one 400 px; gaps of 8 px.
    const items = [
      img(1, { width: 100, height: 100 }), img(2, { width: 100, height: 200 }),
      img(3, { width: 100, height: 100 }), img(4, { width: 100, height: 100 }),
      img(5), img(6, { width: 100, height: 100 }), img(7),
    ]
    const { columns } = dealColumns(items, 2)
    expect(columns).toEqual([[0, 2, 3, 6], [1, 4, 5]])
    // Left column tops: 0, 208, 416, 624; right: 0, 408 (below the tall tile), 566 (below a 4:3 one).
    expect([...firstScreenTiles(items, columns, 200, 500)].sort()).toEqual([0, 1, 2, 3, 4])
    expect([...firstScreenTiles(items, columns, 200, 600)].sort()).toEqual([0, 1, 2, 3, 4, 5])
    expect([...firstScreenTiles(items, columns, 200, 625)].sort()).toEqual([0, 1, 2, 3, 4, 5, 6])
    expect([...firstScreenTiles(items, columns, 200, 0)]).toEqual([])
  })
})

describe('start-up log', () => {
  it('keeps the last lines with their moment and words them as time of day and message', () => {
    const at = new Date(2026, 0, 2, 3, 4, 5)
    let lines = []
    for (let i = 1; i <= STARTUP_LOG_LIMIT + 5; i++) lines = appendStartupLine(lines, `line ${i}`, at)
    expect(lines).toHaveLength(STARTUP_LOG_LIMIT)
    expect(lines[0].message).toBe('line 6')
    expect(startupLineText(lines.at(-1))).toBe(`${at.toLocaleTimeString()}: line ${STARTUP_LOG_LIMIT + 5}`)
  })
})

describe('feed rules', () => {
  it('the load-more wait doubles after failures up to 30 s and resets after a success', () => {
    const waits = []
    let d = 250
    for (let i = 0; i < 9; i++) waits.push((d = loadMoreDelay(d, false)))
    expect(waits).toEqual([500, 1000, 2000, 4000, 8000, 16000, 30000, 30000, 30000])
    expect(loadMoreDelay(d, true)).toBe(250)
    expect(loadMoreDelay(50, false)).toBe(250)
  })

  it('merging keeps fresh items first and de-duplicates by image key, not bare id', () => {
    const a = img(1), b = img(2), c = img(3)
    expect(mergeRefreshedImages([a, b], [c, a]).map((i) => i.id)).toEqual([3, 1, 2])
    const sameIdOtherDir = img(1, { directory_id: 2 })
    expect(mergeRefreshedImages([sameIdOtherDir], [a])).toHaveLength(2)
    expect(flattenUniquePages([{ images: [a, b] }, { images: [b, sameIdOtherDir] }])).toEqual([a, b, sameIdOtherDir])
  })

  it.each([
    [{ type: 'image_added' }, 'merge'],
    [{ type: 'task_completed', data: { task_type: 'scan_directory' } }, 'replace'],
    [{ type: 'task_completed', data: { task_type: 'tag' } }, null],
    [{ type: 'family_mode' }, null],
  ])('event %j refreshes as %s', (event, mode) => {
    expect(refreshModeForEvent(event)).toBe(mode)
  })

  it.each([
    ['the last page of three', 3, { total: 240, total_pages: 3 }, 100, 240, false],
    ['a middle page', 2, { total: 240, total_pages: 3 }, 100, 200, true],
    ['past the last page', 7, { total: 240, total_pages: 3 }, 100, 240, false],
    ['pages counted from the total', 2, { total: 240 }, 100, 200, true],
    ['the last page counted from the total', 3, { total: 240 }, 100, 240, false],
    ['short of the total on the last page', 3, { total: 240, total_pages: 3 }, 100, 239, false],
    ['the whole total before the last page', 1, { total: 10, total_pages: 2 }, 5, 10, false],
    ['an empty library', 1, { total: 0, total_pages: 0 }, 100, 0, false],
  ])('more pages after %s', (_, n, answer, size, loaded, more) => {
    expect(morePagesAfter(n, answer, size, loaded)).toBe(more)
  })

  it('refresh progress and kept locators', () => {
    expect(refreshProgress({ completed: 0, generation: 2, latest: 3, refreshed: true })).toEqual({ completed: 2, pending: true })
    expect(refreshProgress({ completed: 1, generation: 2, latest: 2, refreshed: false })).toEqual({ completed: 1, pending: true })
    const loc = { libraryId: 'p', directoryId: 1, imageId: 2 }
    expect(keepCurrentLocator([img(2)], loc).currentLocator).toBe(loc)
    expect(keepCurrentLocator([img(2, { directory_id: 5 })], loc).currentLocator).toBeNull()
    expect(isSameDirectoryScope({ directoryId: 3, libraryId: null }, { directoryId: '3', libraryId: '' })).toBe(true)
  })

  it('view ownership: a newer token or a new view makes earlier tokens stale', () => {
    const owner = createFeedViewOwner()
    owner.activate('v1')
    const t1 = owner.begin('v1')
    const t2 = owner.begin('v1')
    expect([owner.owns(t1), owner.owns(t2)]).toEqual([false, true])
    expect(owner.begin('other').generation).toBeNull()
    owner.activate('v2')
    expect(owner.owns(t2)).toBe(false)
  })

  it('local sorting', () => {
    const items = [img(1, { original_filename: 'b.png', file_size: 5 }), img(2, { filename: 'A.png', file_size: 9 }), img(3, { original_filename: 'c.png' })]
    expect(sortImagesLocally(items, 'filename_asc').map((i) => i.id)).toEqual([2, 1, 3])
    expect(sortImagesLocally(items, 'filesize_largest').map((i) => i.id)).toEqual([2, 1, 3])
    expect(sortImagesLocally(items, 'random')).toBe(items)
  })

  it('a video locator needs all four parts', () => {
    expect(videoLocator(img(1, { filename: 'v.MP4', file_hash: 'h' }))).toEqual({ libraryId: 'p', directoryId: 1, imageId: 1, fileHash: 'h' })
    expect(videoLocator(img(1, { filename: 'v.mp4' }))).toBeNull()
    expect(videoLocator(img(1, { filename: 'v.png', file_hash: 'h' }))).toBeNull()
  })

  it.each([[320, 480, 3, 50], [1920, 1080, 3, 70], [3840, 4000, 1, 400]])('page size for %ix%i at tile %i is %i', (w, h, t, size) => {
    expect(pageSizeForTiles(w, h, t)).toBe(size)
  })

  it.each([
    [{ dx: 60, dy: 10, open: false }, 'open'], [{ dx: 50, dy: 0, open: false }, null], [{ dx: 60, dy: 50, open: false }, null],
    [{ dx: -80, dy: 0, open: true }, 'close'], [{ dx: 80, dy: 0, open: true }, null],
  ])('swipe %j', (swipe, action) => {
    expect(sidebarSwipeAction(swipe)).toBe(action)
  })
})
