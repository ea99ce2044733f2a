import { beforeEach, describe, expect, it } from 'vitest'
import * as api from '../src/lib/api.js'
import { apiClient } from '../src/lib/apiClient.js'
import { imageRequestFor, parseGalleryQuery } from '../src/screens/galleryQuery.js'
import { scriptTransport } from './helpers.js'

let requests
beforeEach(() => {
  requests = scriptTransport(apiClient, () => ({ status: 200, data: {} }))
})
const last = () => requests[requests.length - 1]

describe('fetchImages', () => {
  it.each([
    ['no filters', {}, 'sort=newest&page=1&per_page=50'],
    ['every filter, in the fixed order',
      { import_source: 'a/b', max_duration: 60, min_duration: 0, orientation: 'portrait', min_height: 1080, min_width: 1920,
        filename: 'cat', timeframe: 'week', has_faces: 0, max_age: 30, min_age: 18, library_id: 'L', directory_id: 0,
        exclude_favorites: true, favorites_only: true, rating: 'pg,r', exclude_tags: 'dog', tags: 'cat,sky', sort: 'oldest', page: 3, per_page: 120 },
      'tags=cat%2Csky&exclude_tags=dog&rating=pg%2Cr&favorites_only=true&exclude_favorites=true&directory_id=0&library_id=L&min_age=18&max_age=30&has_faces=0&timeframe=week&filename=cat&min_width=1920&min_height=1080&orientation=portrait&min_duration=0&max_duration=60&import_source=a%2Fb&sort=oldest&page=3&per_page=120'],
    ['empty texts and false flags are left out, null numbers too',
      { tags: '', rating: '', favorites_only: false, exclude_favorites: false, directory_id: null, min_age: undefined, filename: '' },
      'sort=newest&page=1&per_page=50'],
  ])('%s', async (_, filters, query) => {
    await api.fetchImages(filters)
    expect(last().url).toBe(`/images?${query}`)
    expect(last().params).toBeUndefined()
  })

  it('the gallery sends what its URL says', async () => {
    const filters = parseGalleryQuery(new URLSearchParams('tags=a&rating=pg&favorites=true&directory=3&library=L&resolution=1920x1080&duration=60-null&folder=x%2Fy&sort=random'))
    await api.fetchImages(imageRequestFor(filters, 2, 80))
    expect(last().url).toBe('/images?tags=a&rating=pg&favorites_only=true&directory_id=3&library_id=L&min_width=1920&min_height=1080&min_duration=60&import_source=x%2Fy&sort=random&page=2&per_page=80')
  })

  it('a bare gallery URL asks for every rating', async () => {
    await api.fetchImages(imageRequestFor(parseGalleryQuery(new URLSearchParams('')), 1, 50))
    expect(last().url).toBe('/images?rating=pg%2Cpg13%2Cr%2Cx%2Cxxx&sort=newest&page=1&per_page=50')
  })
})

describe('batch calls address images by locator', () => {
  const locators = [
    { libraryId: 'primary', directoryId: 1, imageId: 7 },
    { libraryId: 'primary', directoryId: 2, imageId: 7 },
  ]
  const items = [
    { image_id: 7, directory_id: 1, library_id: 'primary' },
    { image_id: 7, directory_id: 2, library_id: 'primary' },
  ]
  it.each([
    ['batchRetag', () => api.batchRetag(locators), '/images/batch/retag', {}],
    ['batchAgeDetect', () => api.batchAgeDetect(locators), '/images/batch/age-detect', {}],
    ['batchMoveImages', () => api.batchMoveImages(locators, 9), '/images/batch/move', { target_directory_id: 9 }],
    ['batchDeleteImages', () => api.batchDeleteImages(locators), '/images/batch/delete', { delete_files: false }],
  ])('%s', async (_, call, url, extra) => {
    await call()
    expect(last().url).toBe(url)
    expect(JSON.parse(last().data)).toEqual({ image_ids: [7, 7], items, ...extra })
  })
})

describe('thin calls', () => {
  it.each([
    ['deleteImage without a directory still says delete_file=false', () => api.deleteImage({ id: 4 }), 'delete', '/images/4?delete_file=false', undefined],
    ['deleteImage encodes the library', () => api.deleteImage({ id: 4, directory_id: 2, library_id: 'a b' }, true), 'delete', '/images/4?delete_file=true&directory_id=2&library_id=a%20b', undefined],
    ['validateMigration with no ids sends only the mode', () => api.validateMigration('copy', []), 'post', '/settings/migration/validate', { mode: 'copy' }],
    ['openUPnPPort defaults', () => api.openUPnPPort(8790), 'post', '/network/upnp/open-port', { external_port: 8790, internal_port: 8790, description: 'Mirrowdale' }],
    ['playVideoSVP original resolution', () => api.playVideoSVP('/v.mp4', 0, 'original', 't1'), 'post', '/settings/svp/play',
      { file_path: '/v.mp4', start_position: 0, target_resolution: null, client_transition_id: 't1' }],
    ['fetchTags defaults', () => api.fetchTags(), 'get', '/tags?page=1&per_page=50&sort=count', undefined],
    ['searchTags encodes', () => api.searchTags('a&b'), 'get', '/tags/autocomplete?q=a%26b&limit=10', undefined],
    ['scanDirectory encodes the library', () => api.scanDirectory(3, 'x/y'), 'post', '/directories/3/scan?library_id=x%2Fy', undefined],
  ])('%s', async (_, call, method, url, body) => {
    await call()
    expect(last().method).toBe(method)
    expect(last().url).toBe(url)
    if (body !== undefined) expect(JSON.parse(last().data)).toEqual(body)
  })

  it('setImageRating sends the rating and the image\'s place as query, no body', async () => {
    await api.setImageRating({ libraryId: 'primary', directoryId: 3, imageId: 9 }, 'pg13')
    expect(last().method).toBe('patch')
    expect(last().url).toBe('/images/9/rating')
    expect(last().params).toEqual({ rating: 'pg13', directory_id: 3, library_id: 'primary' })
    expect(last().data).toBeUndefined()
  })

  it('unlocking family mode makes the next directory read fresh', async () => {
    await api.fetchDirectories(true)
    await api.fetchDirectories()
    expect(requests.filter((r) => r.url === '/directories')).toHaveLength(1)
    await api.unlockFamilyMode('1234')
    await api.fetchDirectories()
    expect(requests.filter((r) => r.url === '/directories')).toHaveLength(2)
  })

  it('long jobs carry their own time limits', async () => {
    await api.bulkDeleteDirectories([1])
    expect(last().timeout).toBe(600000)
    await api.installAddon('auto-tagger', {})
    expect(last().timeout).toBe(0)
    await api.runAutoTaggerRuntimeDiagnostic()
    expect(last().timeout).toBe(310000)
  })
})
