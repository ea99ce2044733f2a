import { describe, expect, test } from 'vitest'
import { arrowTarget, visibleRange } from '../src/components/gridKeys.js'
import { formatBytes, formatCount, plural, pluralWord } from '../src/lib/format.js'
import { splitQuestion } from '../src/lib/dialog.js'

describe('formatCount', () => {
  // The same text in every engine, whatever locale it runs in.
  test.each([
    [0, '0'], [999, '999'], [1000, '1,000'], [1545, '1,545'], [1234567, '1,234,567'], [-12000, '-12,000'], ['1546', '1,546'], [2.5, '2.5'],
  ])('%s', (value, text) => {
    expect(formatCount(value)).toBe(text)
  })
})

describe('plural', () => {
  test.each([
    [0, 'item', undefined, '0 items'],
    [1, 'item', undefined, '1 item'],
    [2, 'image', undefined, '2 images'],
    [1557, 'image', undefined, '1557 images'],
    [1, 'directory', undefined, '1 directory'],
    [7, 'directory', undefined, '7 directories'],
    [3, 'day', undefined, '3 days'],
    [2, 'person', 'people', '2 people'],
    ['4', 'file', undefined, '4 files'],
  ])('%s %s', (count, noun, irregular, text) => {
    expect(plural(count, noun, irregular)).toBe(text)
  })
  test('the word alone', () => {
    expect(pluralWord(1, 'subdirectory')).toBe('subdirectory')
    expect(pluralWord(5, 'subdirectory')).toBe('subdirectories')
  })
})

describe('byte counts, as each screen writes them', () => {
  const GiB = 1024 ** 3
  test.each([
    ['short', 0, '0 B'], ['short', undefined, '0 B'], ['short', NaN, '0 B'], ['short', 1023, '1023 B'], ['short', 1536, '1.5 KB'],
    ['short', 1024, '1 KB'], ['short', 3 * GiB, '3 GB'], ['short', 5 * 1024 * GiB, '5120 GB'],
    ['exact', 0, '0.00 B'], ['exact', 1023, '1023.00 B'], ['exact', 1536, '1.50 KB'], ['exact', 3 * GiB, '3.00 GB'],
    ['exact', 5 * 1024 * GiB, '5120.00 GB'], ['exact', undefined, 'Unknown'], ['exact', -1, 'Unknown'],
    ['progress', 0, 'Preparing packages'], ['progress', undefined, 'Preparing packages'], ['progress', 1023, '1023 B'], ['progress', 1536, '2 KB'], ['progress', 5 * 1048576, '5.0 MB'],
    ['progress', 3.5 * GiB, '3.5 GB'], ['progress', 5 * 1024 * GiB, '5120.0 GB'],
    ['file', 1048576, '1.0 MB'], ['file', 1048575, '1024 KB'], ['file', 0, '0 KB'], ['file', 2 * GiB, '2048.0 MB'], ['file', 'x', '0 KB'],
  ])('%s %s reads %s', (style, bytes, text) => expect(formatBytes(bytes, style)).toBe(text))
})

describe('a question as a dialog', () => {
  test.each([
    ['Prune "x"?\n\nThis will move 2 images.\nKept: 1', { title: 'Prune "x"?', message: 'This will move 2 images.\nKept: 1' }],
    ['Delete this collection? Images will not be deleted.', { title: 'Delete this collection?', message: 'Images will not be deleted.' }],
    ['Configuration saved! Do you want to re-extract?', { title: 'Configuration saved!', message: 'Do you want to re-extract?' }],
    ['Remove this server?', { title: 'Remove this server?', message: '' }],
  ])('%j', (text, parts) => {
    expect(splitQuestion(text)).toEqual(parts)
  })
})

describe('arrow keys in the masonry', () => {
  // Three columns; the centre of each tile by position.
  const columns = [[0, 3, 6], [1, 4], [2, 5, 7, 8]]
  const centres = { 0: 100, 3: 300, 6: 500, 1: 150, 4: 420, 2: 80, 5: 200, 7: 330, 8: 600 }
  const centre = (p) => centres[p]
  test.each([
    [0, 'ArrowDown', 3],
    [3, 'ArrowUp', 0],
    [0, 'ArrowUp', null],
    [6, 'ArrowDown', null],
    [3, 'ArrowRight', 4],
    [4, 'ArrowRight', 7],
    [6, 'ArrowRight', 4],
    [7, 'ArrowLeft', 4],
    [0, 'ArrowLeft', null],
    [8, 'ArrowRight', null],
    [0, 'Enter', null],
    [42, 'ArrowDown', null],
  ])('from %i %s goes to %s', (from, key, to) => {
    expect(arrowTarget(columns, from, key, centre)).toBe(to)
  })
  test('an empty neighbouring column is passed over', () => {
    expect(arrowTarget([[0], [], [1]], 0, 'ArrowRight', () => 0)).toBe(1)
  })
  test('the visible range is one-based and spans the shown positions', () => {
    expect(visibleRange(new Set([4, 0, 9]))).toEqual({ first: 1, last: 10 })
    expect(visibleRange(new Set())).toBe(null)
  })
})
