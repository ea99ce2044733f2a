import { describe, expect, it } from 'vitest'
import { adjustmentQuery, imageFileHash, imageKey, imageLocator, isSameImage, patchImageInList } from '../src/lib/locators.js'

describe('imageLocator', () => {
  it.each([
    ['all fields', { id: 5, directory_id: 2, library_id: 'abc' }, { libraryId: 'abc', directoryId: 2, imageId: 5 }],
    ['directory from the thumbnail query, library defaults to primary',
      { id: 5, thumbnail_url: '/thumbnails/h.webp?directory_id=7' }, { libraryId: 'primary', directoryId: 7, imageId: 5 }],
    ['url wins over thumbnail', { id: 1, url: '/api/images/1/file?directory_id=3&library_id=L', thumbnail_url: '/t?directory_id=9' },
      { libraryId: 'L', directoryId: 3, imageId: 1 }],
    ['numeric texts become numbers', { id: '8', directory_id: '4', library_id: 'x' }, { libraryId: 'x', directoryId: 4, imageId: 8 }],
  ])('%s', (_, image, expected) => {
    expect(imageLocator(image)).toEqual(expected)
  })

  it.each([
    ['no directory anywhere', { id: 1 }],
    ['no id', { directory_id: 1 }],
    ['unparsable urls only', { id: 1, url: 'http://[bad', thumbnail_url: 'http://[bad' }],
  ])('refuses an image with %s', (_, image) => {
    expect(() => imageLocator(image)).toThrow('Image adjustments require library_id, directory_id, and image id')
  })
})

describe('image keys', () => {
  it('tells apart equal ids of different directories and libraries', () => {
    const keys = [
      { id: 1, directory_id: 1, library_id: 'primary' },
      { id: 1, directory_id: 2, library_id: 'primary' },
      { id: 1, directory_id: 1, library_id: 'other' },
    ].map(imageKey)
    expect(new Set(keys).size).toBe(3)
  })

  it('percent-encodes the library and matches the locator form', () => {
    expect(imageKey({ id: 3, directory_id: 2, library_id: 'a:b c' })).toBe('a%3Ab%20c:2:3')
    expect(imageKey({ libraryId: 'a:b c', directoryId: 2, imageId: 3 })).toBe('a%3Ab%20c:2:3')
  })

  it('isSameImage compares all three parts; patchImageInList touches only the match', () => {
    const a = { id: 1, directory_id: 1, library_id: 'p', rating: 'pg' }
    const b = { id: 1, directory_id: 2, library_id: 'p', rating: 'pg' }
    const loc = { libraryId: 'p', directoryId: 2, imageId: 1 }
    expect(isSameImage(a, loc)).toBe(false)
    expect(isSameImage(b, loc)).toBe(true)
    expect(isSameImage({ id: 1 }, loc)).toBe(false)
    expect(patchImageInList([a, b], loc, { rating: 'r' }).map((i) => i.rating)).toEqual(['pg', 'r'])
  })

  it('imageFileHash prefers the field, then the URLs', () => {
    expect(imageFileHash({ file_hash: 'h1', url: '/x?file_hash=h2' })).toBe('h1')
    expect(imageFileHash({ url: '/x?file_hash=h2' })).toBe('h2')
    expect(imageFileHash({})).toBeNull()
  })
})

describe('adjustmentQuery', () => {
  const loc = { libraryId: 'lib 1', directoryId: 4, imageId: 9 }
  it.each([
    [undefined, 'library_id=lib+1&directory_id=4'],
    ['h123', 'library_id=lib+1&directory_id=4&adjustment_hash=h123'],
    [{ adjustment_hash: 'h', preview_key: 'k', source_file_hash: 's' }, 'library_id=lib+1&directory_id=4&adjustment_hash=h&preview_key=k&source_file_hash=s'],
  ])('%j', (extra, expected) => {
    expect(adjustmentQuery(loc, extra)).toBe(expected)
  })
})
