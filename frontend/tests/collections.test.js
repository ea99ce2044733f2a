import { beforeEach, describe, expect, it } from 'vitest'
import * as api from '../src/lib/api.js'
import { apiClient } from '../src/lib/apiClient.js'
import { moveEntry, sharedOrigin } from '../src/screens/useCollectionPages.js'
import { scriptTransport } from './helpers.js'

let requests
beforeEach(() => {
  requests = scriptTransport(apiClient, () => ({ status: 200, data: {} }))
})
const last = () => requests[requests.length - 1]
const bodyOf = (r) => (typeof r.data === 'string' ? JSON.parse(r.data) : r.data)

describe('collection item requests', () => {
  it.each([
    ['bare ids', undefined, { image_ids: [4, 5] }],
    ['with the origin of a locator', { directoryId: 2, libraryId: 'L' }, { image_ids: [4, 5], directory_id: 2, library_id: 'L' }],
    ['a directory without a library names the primary', { directoryId: 0 }, { image_ids: [4, 5], directory_id: 0, library_id: 'primary' }],
    ['an origin without a directory is left out', { directoryId: null, libraryId: 'L' }, { image_ids: [4, 5] }],
  ])('%s', async (_, origin, body) => {
    await api.addToCollection(7, [4, 5], origin)
    expect([last().method, last().url, bodyOf(last())]).toEqual(['post', '/collections/7/items', body])
    await api.removeFromCollection(7, [4, 5], origin)
    expect([last().method, last().url, bodyOf(last())]).toEqual(['delete', '/collections/7/items', body])
    await api.reorderCollectionItems(7, [4, 5], origin)
    expect([last().method, last().url, bodyOf(last())]).toEqual(['patch', '/collections/7/items/reorder', body])
  })
})

describe('arranging', () => {
  it.each([
    [[1, 2, 3], 0, 1, [2, 1, 3]],
    [[1, 2, 3], 2, -1, [1, 3, 2]],
    [[1, 2, 3], 0, -1, [1, 2, 3]],
    [[1, 2, 3], 2, 1, [1, 2, 3]],
    [[1], 0, 1, [1]],
  ])('moving %j at %i by %i', (list, index, delta, expected) => {
    expect(moveEntry(list, index, delta)).toEqual(expected)
  })

  it.each([
    ['one directory', [{ directory_id: 3, library_id: 'L' }, { directory_id: 3, library_id: 'L' }], { directoryId: 3, libraryId: 'L' }],
    ['two directories', [{ directory_id: 3, library_id: 'L' }, { directory_id: 4, library_id: 'L' }], null],
    ['two libraries', [{ directory_id: 3, library_id: 'L' }, { directory_id: 3, library_id: 'M' }], null],
    ['an unresolved entry', [{ directory_id: 3, library_id: 'L' }, { id: 9 }], null],
    ['nothing', [], null],
  ])('the shared origin of %s', (_, entries, origin) => {
    expect(sharedOrigin(entries)).toEqual(origin)
  })
})
